#include "tools/workspace_search.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <utility>

#include "core/record_impl.hpp"
#include "core/regex.hpp"
#include "core/runtime.hpp"
#include "core/unicode.hpp"
#include "tools/file_search.hpp"
#include "tools/path_sandbox.hpp"

namespace kestrune::tools {

KESTRUNE_RECORD_FIELDS(SearchOptions, (glob, "glob"), (exclude, "exclude", core::json::kDefault),
                       (regex, "regex", core::json::kDefault), (case_sensitive, "caseSensitive", core::json::kDefault))

using nlohmann::json;

namespace workspace_search_detail {

constexpr std::string_view kSkippedNames[] = {"dist", "venv", "build", "target", "__pycache__", "node_modules"};

constexpr std::string_view kSearchedExtensions[] = {
    "c",    "h",    "r",     "rs",    "ts",    "js",     "md",     "py",  "go",  "sh",  "kt",
    "rb",   "ex",   "ml",    "tsx",   "jsx",   "yml",    "txt",    "cpp", "hpp", "css", "xml",
    "bat",  "ps1",  "sql",   "vue",   "lua",   "clj",    "exs",    "elm", "json", "toml", "yaml",
    "java", "scss", "html",  "proto", "swift", "scala",  "svelte", "gradle"};

std::string_view extension_of(std::string_view name) {
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return {};
    return name.substr(dot + 1);
}

// A glob or exclude pattern, matched against a relative path with "/" separators; a pattern that
// does not compile matches nothing.
class PathPattern {
public:
    explicit PathPattern(std::string pattern) {
        std::replace(pattern.begin(), pattern.end(), '\\', '/');
        auto compiled = core::regex::Regex::compile(glob_to_regex(pattern));
        if (compiled) regex_ = std::move(*compiled);
    }
    bool matches(std::string_view relative) const { return regex_ && regex_->full_match(relative); }

private:
    std::optional<core::regex::Regex> regex_;
};

struct Patterns {
    std::optional<PathPattern> glob;
    std::vector<PathPattern> exclude;

    explicit Patterns(const SearchOptions& options) {
        if (options.glob) glob.emplace(*options.glob);
        for (const auto& pattern : options.exclude) exclude.emplace_back(pattern);
    }
    bool excluded(std::string_view relative) const {
        return std::any_of(exclude.begin(), exclude.end(), [&](const PathPattern& p) { return p.matches(relative); });
    }
    bool glob_allows(std::string_view relative) const { return !glob || glob->matches(relative); }
};

std::string join_path(const std::string& base, std::string_view name) {
    std::string out = base;
    if (!out.empty() && out.back() != '/') out += '/';
    out += name;
    return out;
}

struct FolderId {
    dev_t dev;
    ino_t ino;
    bool operator==(const FolderId&) const = default;
};

// One entry of a listing as the walk hands it to a command.
struct WalkEntry {
    std::string_view name;      // as listed (bytes)
    const std::string& full;    // the full path (bytes)
    const std::string& relative;
    bool is_dir;
};

// Depth-first walk of a folder tree: the skip list and the exclude patterns apply to every entry;
// folders (also through links) are entered right after `visit`, unless they are already on the
// current path (a link loop). `visit` answers false to end the whole walk.
template <class Visit>
class Walker {
public:
    Walker(const Patterns& patterns, int max_depth, Visit visit)
        : patterns_(patterns), max_depth_(max_depth), visit_(std::move(visit)) {}

    void run(const std::string& root) {
        struct stat info {};
        if (::stat(root.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return;
        path_.push_back({info.st_dev, info.st_ino});
        walk(root, "", 0);
    }

private:
    // Answers false when the walk is over.
    bool walk(const std::string& dir, const std::string& relative, int depth) {
        if (depth > max_depth_) return true;
        DIR* stream = ::opendir(dir.c_str());
        if (stream == nullptr) return true;
        const int dir_fd = ::dirfd(stream);
        bool go_on = true;
        while (go_on) {
            errno = 0;
            dirent* raw = ::readdir(stream);
            if (raw == nullptr) break;
            std::string_view name(raw->d_name);
            if (name.starts_with('.') || is_skipped_entry_name(name)) continue;
            std::string entry_relative = relative.empty() ? std::string(name) : relative + "/" + std::string(name);
            if (patterns_.excluded(entry_relative)) continue;

            bool is_dir = false;
            std::optional<FolderId> id;
            if (raw->d_type == DT_DIR || raw->d_type == DT_LNK || raw->d_type == DT_UNKNOWN) {
                struct stat info {};
                if (::fstatat(dir_fd, raw->d_name, &info, 0) != 0) {
                    if (raw->d_type != DT_LNK) continue;  // an entry that cannot be read
                } else if (S_ISDIR(info.st_mode)) {
                    is_dir = true;
                    id = FolderId{info.st_dev, info.st_ino};
                }
            }
            std::string full = join_path(dir, name);
            go_on = visit_(WalkEntry{name, full, entry_relative, is_dir});
            if (go_on && is_dir && std::find(path_.begin(), path_.end(), *id) == path_.end()) {
                path_.push_back(*id);
                go_on = walk(full, entry_relative, depth + 1);
                path_.pop_back();
            }
        }
        ::closedir(stream);
        return go_on;
    }

    const Patterns& patterns_;
    const int max_depth_;
    Visit visit_;
    std::vector<FolderId> path_;
};

template <class Visit>
void walk_tree(const std::string& root, const Patterns& patterns, int max_depth, Visit visit) {
    Walker<Visit>(patterns, max_depth, std::move(visit)).run(root);
}

bool is_ascii(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

void ascii_lower_into(std::string_view text, std::string& out) {
    out.resize(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        out[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
    }
}

char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}

// Whether `text` with its ASCII letters lower-cased (other bytes as they are) holds `lower`, an
// ASCII text with no upper-case letter. Finds each case of the first letter with memchr, then
// compares the rest.
bool contains_ascii_folded(std::string_view text, std::string_view lower) {
    if (lower.empty()) return true;
    if (text.size() < lower.size()) return false;
    const char first = lower.front();
    const char upper = (first >= 'a' && first <= 'z') ? static_cast<char>(first - ('a' - 'A')) : first;
    const char* data = text.data();
    const std::size_t last = text.size() - lower.size();
    const auto rest_matches = [&](std::size_t at) {
        for (std::size_t i = 1; i < lower.size(); ++i) {
            if (ascii_lower(data[at + i]) != lower[i]) return false;
        }
        return true;
    };
    for (const char wanted : {first, upper}) {
        std::size_t at = 0;
        while (at <= last) {
            const void* hit = std::memchr(data + at, wanted, last + 1 - at);
            if (hit == nullptr) break;
            at = static_cast<std::size_t>(static_cast<const char*>(hit) - data);
            if (rest_matches(at)) return true;
            ++at;
        }
        if (upper == first) break;
    }
    return false;
}

// Calls `on_line(number, line)` for each line of `text` (CR before LF dropped); stops when it
// answers false.
template <class OnLine>
bool for_each_line(std::string_view text, OnLine on_line) {
    std::size_t start = 0;
    int64_t number = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        std::size_t stop = end == std::string_view::npos ? text.size() : end;
        std::string_view line = text.substr(start, stop - start);
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        if (!on_line(++number, line)) return false;
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return true;
}

// How a line is tested against the query.
class LineMatcher {
public:
    LineMatcher(std::string query, const SearchOptions& options, std::optional<core::regex::Regex> regex)
        : query_(std::move(query)), case_sensitive_(options.case_sensitive), regex_(std::move(regex)) {
        query_ascii_ = is_ascii(query_);
    }

    bool matches(std::string_view line) {
        if (regex_) return regex_->partial_match(line);
        if (query_.empty()) return true;
        if (case_sensitive_) return line.find(query_) != std::string_view::npos;
        // Only a line with non-ASCII characters needs full Unicode lower-casing; an ASCII line
        // lower-cases byte by byte (ICU maps no non-ASCII query onto ASCII-only text, but a
        // non-ASCII line may lower-case into ASCII, such as the Kelvin sign into "k").
        if (is_ascii(line)) {
            if (!query_ascii_) return false;
            ascii_lower_into(line, scratch_);
            return std::string_view(scratch_).find(query_) != std::string_view::npos;
        }
        return core::unicode::to_lower_full(line).find(query_) != std::string::npos;
    }

    // A cheap test on the whole text: false when no line can match.
    bool may_match(std::string_view text) const {
        if (regex_ || query_.empty()) return true;
        if (case_sensitive_) return text.find(query_) != std::string_view::npos;
        if (!query_ascii_) return true;
        if (contains_ascii_folded(text, query_)) return true;
        // Of all characters only two lower-case into ASCII letters: the Kelvin sign into "k" and
        // the capital I with a dot above into "i" and a combining dot. A line with either may
        // match where the folded text does not.
        if (query_.find('k') != std::string::npos && text.find("\xE2\x84\xAA") != std::string_view::npos) return true;
        return query_.find('i') != std::string::npos && text.find("\xC4\xB0") != std::string_view::npos;
    }

private:
    std::string query_;
    bool case_sensitive_;
    bool query_ascii_ = true;
    std::optional<core::regex::Regex> regex_;
    std::string scratch_;
};

json content_row(const std::string& file, int64_t line, std::string_view text) {
    json row = json::object();
    row["file"] = core::unicode::repair_utf8(file);
    row["line"] = line;
    row["text"] = std::string(core::unicode::trim_unicode(text));
    row["type"] = "content";
    return row;
}

// Reads the file into `buffer` (kept by the caller from file to file, so a search allocates per
// thread, not per file). False for a file that cannot be read or is above `limit`.
bool read_file_into(const std::string& full, std::string& buffer, uint64_t limit) {
    const int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || static_cast<uint64_t>(info.st_size) > limit) {
        ::close(fd);
        return false;
    }
    // One byte more than the size, so a file that has not grown ends with one short read.
    buffer.resize(static_cast<std::size_t>(info.st_size) + 1);
    std::size_t used = 0;
    while (true) {
        if (used == buffer.size()) {
            if (used > limit) break;
            buffer.resize(std::min<std::size_t>(buffer.size() * 2 + 4096, static_cast<std::size_t>(limit) + 1));
        }
        const ssize_t n = ::read(fd, buffer.data() + used, buffer.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (used > limit) return false;  // grew past the limit while it was read
    buffer.resize(used);
    return true;
}

using FileLines = std::vector<std::pair<int64_t, std::string>>;

// The lines of one file that match, as (number, line); at most `limit`. An unreadable file, one
// above the size limit or one that is not UTF-8 gives none.
FileLines matching_lines(const std::string& full, LineMatcher& matcher, std::size_t limit, std::string& buffer) {
    FileLines out;
    if (!read_file_into(full, buffer, kContentSearchMaxFileBytes)) return out;
    const std::string_view bytes(buffer);
    if (!matcher.may_match(bytes) || !core::unicode::is_valid_utf8(bytes)) return out;
    for_each_line(bytes, [&](int64_t number, std::string_view line) {
        if (!matcher.matches(line)) return true;
        out.emplace_back(number, std::string(line));
        return out.size() < limit;
    });
    return out;
}

// Reads and matches the files of one content search on a few threads of its own while the walk
// goes on, and hands their rows back in walk order, so the rows are those one thread reading the
// files one after another would give. Files travel in batches, so the threads meet at the lock
// once per batch rather than once per file. The walk waits while too many files are still
// unread, and everything stops once the rows are complete.
class FileMatchers {
public:
    FileMatchers(const LineMatcher& matcher, std::size_t max_results) : matcher_(matcher), max_results_(max_results) {}
    FileMatchers(const FileMatchers&) = delete;
    FileMatchers& operator=(const FileMatchers&) = delete;

    ~FileMatchers() {
        {
            std::lock_guard lock(mu_);
            stop_ = true;
        }
        work_.notify_all();
        for (auto& thread : threads_) thread.join();
    }

    // Queues a file; a full batch goes to the threads. True when a batch went.
    bool add(std::string full) {
        pending_.push_back(std::move(full));
        if (pending_.size() < kBatchFiles) return false;
        flush();
        return true;
    }

    // Moves the rows of the files read so far, in walk order, to `rows`; with `all`, first hands
    // over the last batch and then waits for every file added. False once the rows are complete
    // (the walk ends then).
    bool take_rows(json& rows, bool all) {
        if (all) flush();
        std::unique_lock lock(mu_);
        while (!batches_.empty() && rows.size() < max_results_) {
            Batch& first = *batches_.front();
            if (!first.done) {
                if (!all && batches_.size() < kMaxUnreadBatches) break;
                done_.wait(lock, [&] { return first.done; });
            }
            for (std::size_t i = 0; i < first.files.size() && rows.size() < max_results_; ++i) {
                for (const auto& [number, text] : first.lines[i]) {
                    rows.push_back(content_row(first.files[i], number, text));
                    if (rows.size() >= max_results_) break;
                }
            }
            batches_.pop_front();
            ++taken_;
        }
        if (rows.size() < max_results_) return true;
        stop_ = true;
        work_.notify_all();
        return false;
    }

private:
    struct Batch {
        std::vector<std::string> files;
        std::vector<FileLines> lines;
        bool done = false;
    };
    static constexpr std::size_t kMaxThreads = 4;
    static constexpr std::size_t kBatchFiles = 32;
    static constexpr std::size_t kMaxUnreadBatches = 16;

    // The walk runs on the caller's thread and keeps a processor of its own: readers beside it on
    // every processor slow the walk, which the readers wait for.
    static std::size_t thread_count() {
        return std::clamp<std::size_t>(core::runtime::usable_cores() - 1, 1, kMaxThreads);
    }

    void flush() {
        if (pending_.empty()) return;
        auto batch = std::make_unique<Batch>();
        batch->files = std::move(pending_);
        pending_.clear();
        {
            std::lock_guard lock(mu_);
            batches_.push_back(std::move(batch));
        }
        // The threads start with the first batches, so a search of a handful of files starts
        // none it does not need.
        if (threads_.size() < thread_count()) {
            try {
                threads_.emplace_back([this] { work(); });
            } catch (const std::system_error&) {
                // No thread to be had: with none at all, this caller reads the batch itself.
                if (threads_.empty()) read_inline();
            }
        }
        work_.notify_one();
    }

    void read_batch(Batch& batch, LineMatcher& matcher, std::string& buffer) {
        std::vector<FileLines> lines;
        lines.reserve(batch.files.size());
        for (const auto& full : batch.files) lines.push_back(matching_lines(full, matcher, max_results_, buffer));
        batch.lines = std::move(lines);
    }

    void read_inline() {
        std::unique_lock lock(mu_);
        Batch& batch = *batches_.back();
        ++handed_;
        lock.unlock();
        LineMatcher matcher = matcher_;
        std::string buffer;
        read_batch(batch, matcher, buffer);
        lock.lock();
        batch.done = true;
    }

    void work() {
        LineMatcher matcher = matcher_;
        std::string buffer;
        std::unique_lock lock(mu_);
        while (true) {
            work_.wait(lock, [&] { return stop_ || handed_ < taken_ + batches_.size(); });
            if (stop_) return;
            Batch& batch = *batches_[handed_ - taken_];
            ++handed_;
            lock.unlock();
            read_batch(batch, matcher, buffer);
            lock.lock();
            batch.done = true;
            done_.notify_all();
        }
    }

    const LineMatcher& matcher_;
    const std::size_t max_results_;
    // Files of the batch being filled; only the walking thread touches it.
    std::vector<std::string> pending_;
    std::mutex mu_;
    std::condition_variable work_;
    std::condition_variable done_;
    // Batches handed over and not yet taken, in walk order; `taken_` came before them, `handed_`
    // of all were given to a thread.
    std::deque<std::unique_ptr<Batch>> batches_;
    std::size_t taken_ = 0;
    std::size_t handed_ = 0;
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace workspace_search_detail


bool is_skipped_entry_name(std::string_view name) {
    using namespace workspace_search_detail;
    return std::find(std::begin(kSkippedNames), std::end(kSkippedNames), name) != std::end(kSkippedNames);
}

bool is_searched_extension(std::string_view file_name) {
    using namespace workspace_search_detail;
    auto dot = file_name.rfind('.');
    if (dot == std::string_view::npos) return false;
    auto ext = file_name.substr(dot + 1);
    return std::find(std::begin(kSearchedExtensions), std::end(kSearchedExtensions), ext) !=
           std::end(kSearchedExtensions);
}

core::Result<json> search_content(const WorkspaceRoot& workspace, std::string_view query, uint32_t max_results,
                                  const SearchOptions& options) {
    using namespace workspace_search_detail;
    const std::string root = workspace.path().string();
    std::optional<core::regex::Regex> regex;
    if (options.regex) {
        core::regex::Options regex_options;
        regex_options.case_insensitive = !options.case_sensitive;
        auto compiled = core::regex::Regex::compile(query, regex_options);
        if (!compiled) return core::fail(std::string(kInvalidSearchRegexLead) + compiled.error().message());
        regex = std::move(*compiled);
    }
    std::string needle = options.case_sensitive ? std::string(query) : core::unicode::to_lower_full(query);
    LineMatcher matcher(std::move(needle), options, std::move(regex));
    json rows = json::array();
    if (max_results == 0) return rows;
    Patterns patterns(options);

    FileMatchers matchers(matcher, max_results);
    walk_tree(root, patterns, kContentSearchMaxDepth, [&](const WalkEntry& entry) {
        if (entry.is_dir) return true;
        if (!is_searched_extension(entry.name)) return true;
        if (!patterns.glob_allows(entry.relative)) return true;
        if (!matchers.add(entry.full)) return true;
        return matchers.take_rows(rows, false);
    });
    matchers.take_rows(rows, true);
    return rows;
}

json search_files(const WorkspaceRoot& workspace, std::string_view query, uint32_t max_results,
                  const SearchOptions& options) {
    using namespace workspace_search_detail;
    const std::string root = workspace.path().string();
    json rows = json::array();
    if (max_results == 0) return rows;
    const std::string needle = options.case_sensitive ? std::string(query) : core::unicode::to_lower_full(query);
    Patterns patterns(options);
    walk_tree(root, patterns, kNameSearchMaxDepth, [&](const WalkEntry& entry) {
        std::string name = core::unicode::repair_utf8(entry.name);
        bool named = needle.empty() ||
                     (options.case_sensitive ? name : core::unicode::to_lower_full(name)).find(needle) !=
                         std::string::npos;
        if (!named) return true;
        if (!entry.is_dir && !patterns.glob_allows(entry.relative)) return true;
        json row = json::object();
        row["name"] = name;
        row["path"] = core::unicode::repair_utf8(entry.full);
        row["is_dir"] = entry.is_dir;
        row["type"] = "filename";
        rows.push_back(std::move(row));
        return rows.size() < max_results;
    });
    return rows;
}

// ---- symbol outline ----

namespace workspace_search_detail {

struct Prefix {
    std::string_view text;
    std::string_view kind;
};

constexpr Prefix kRustPrefixes[] = {{"fn ", "function"}, {"struct ", "struct"}, {"enum ", "enum"},
                                    {"trait ", "trait"},   {"impl ", "impl"},     {"mod ", "module"},
                                    {"const ", "constant"}};
constexpr Prefix kPythonPrefixes[] = {{"def ", "function"}, {"class ", "class"}};
constexpr Prefix kGoPrefixes[] = {{"func ", "function"}, {"type ", "type"}, {"struct ", "struct"}};
constexpr Prefix kScriptPrefixes[] = {{"function ", "function"}, {"const ", "variable"}, {"class ", "class"},
                                      {"interface ", "interface"}, {"type ", "type"}};
// What may follow "export " in a script file.
constexpr Prefix kExportPrefixes[] = {{"function ", "function"}, {"class ", "class"}, {"interface ", "interface"},
                                      {"type ", "type"}, {"const ", "variable"}};

bool is_name_char(char32_t c) {
    return c == U'_' || c == U':' || c == U'<' || c == U'>' || core::unicode::is_alphabetic(c) ||
           core::unicode::is_numeric(c);
}

// The longest run of name characters at the start of `rest`.
std::string_view leading_name(std::string_view rest) {
    std::size_t pos = 0;
    while (pos < rest.size()) {
        std::size_t next = pos;
        if (!is_name_char(core::unicode::decode_next(rest, next))) break;
        pos = next;
    }
    return rest.substr(0, pos);
}

}  // namespace workspace_search_detail


std::vector<SymbolRecord> extract_symbols(std::string_view path, std::string_view text) {
    using namespace workspace_search_detail;
    std::vector<SymbolRecord> out;
    auto slash = path.find_last_of("/\\");
    std::string_view file_name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    std::string_view ext = extension_of(file_name);
    if (file_name.find('.') == std::string_view::npos) return out;

    std::span<const Prefix> table;
    bool script = false;
    if (ext == "rs") {
        table = kRustPrefixes;
    } else if (ext == "py") {
        table = kPythonPrefixes;
    } else if (ext == "go") {
        table = kGoPrefixes;
    } else if (ext == "ts" || ext == "js" || ext == "tsx" || ext == "jsx") {
        table = kScriptPrefixes;
        script = true;
    } else {
        return out;
    }

    auto add = [&](std::string_view kind, std::string_view name, int64_t line) {
        if (name.empty()) return;
        out.push_back(SymbolRecord{std::string(kind), std::string(name), std::string(path), line});
    };

    for_each_line(text, [&](int64_t number, std::string_view raw) {
        std::string_view line = core::unicode::trim_start_unicode(raw);
        for (const auto& prefix : table) {
            if (!line.starts_with(prefix.text)) continue;
            if (line.size() <= prefix.text.size()) break;
            if (script && prefix.text == "const " && line.find('=') == std::string_view::npos) break;
            add(prefix.kind, leading_name(line.substr(prefix.text.size())), number);
            return true;
        }
        if (script && line.starts_with("export ")) {
            std::string_view rest = line.substr(7);
            for (const auto& keyword : kExportPrefixes) {
                if (!rest.starts_with(keyword.text)) continue;
                std::string_view after = rest.substr(keyword.text.size());
                if (keyword.text == "const ") {
                    auto eq = after.find('=');
                    if (eq != std::string_view::npos) add(keyword.kind, core::unicode::trim_unicode(after.substr(0, eq)), number);
                } else {
                    add(keyword.kind, leading_name(after), number);
                }
                break;
            }
        }
        return true;
    });
    return out;
}

json symbols_json(const std::vector<SymbolRecord>& symbols) {
    json out = json::array();
    for (const auto& s : symbols) {
        json row = json::object();
        row["kind"] = s.kind;
        row["name"] = s.name;
        row["path"] = s.path;
        row["line"] = s.line;
        out.push_back(std::move(row));
    }
    return out;
}

}  // namespace kestrune::tools
