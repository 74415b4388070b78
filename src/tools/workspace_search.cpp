#include "tools/workspace_search.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <span>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "core/record_impl.hpp"
#include "core/regex.hpp"
#include "core/thread_pools.hpp"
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

// Room for the entries one listing call returns, made once per thread (per depth for a walk).
struct ListingBuffer {
    static constexpr std::size_t kBytes = 32 * 1024;
    std::unique_ptr<std::byte[]> bytes;  // aligned for the entries by new
};

// Calls `on_entry` for each entry of the open folder `dir_fd`, read straight from the kernel
// (readdir would first look the descriptor over with three calls of its own: its type, its mode
// and close-on-exec, which a folder opened below the root with O_DIRECTORY has already settled).
// A listing that fails partway ends there, as readdir's does. An `on_entry` that answers false
// ends it too.
template <class OnEntry>
void for_each_entry(int dir_fd, ListingBuffer& buffer, OnEntry on_entry) {
    if (!buffer.bytes) buffer.bytes.reset(new std::byte[ListingBuffer::kBytes]);
    while (true) {
        const ssize_t n = ::getdents64(dir_fd, buffer.bytes.get(), ListingBuffer::kBytes);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        for (ssize_t at = 0; at < n;) {
            const auto* entry = reinterpret_cast<const dirent64*>(buffer.bytes.get() + at);
            at += entry->d_reclen;
            if constexpr (std::is_same_v<decltype(on_entry(entry)), bool>) {
                if (!on_entry(entry)) return;
            } else {
                on_entry(entry);
            }
        }
    }
}

// Depth-first walk of a folder tree: the skip list and the exclude patterns apply to every entry;
// folders (also through links that stay in the workspace) are entered right after `visit`, unless
// they are already on the current path (a link or mount loop). Each folder is opened below the
// root once and entered through that descriptor, so one swapped for a link out of the workspace
// meanwhile is never listed. `visit` answers false to end the whole walk.
template <class Visit>
class Walker {
public:
    Walker(const OpenRoot& root, const Patterns& patterns, int max_depth, Visit visit)
        : root_(root), patterns_(patterns), max_depth_(max_depth), visit_(std::move(visit)) {}

    void run() {
        const platform::pty::Fd top = root_.open_at(root_.fd(), ".", O_RDONLY | O_DIRECTORY);
        struct stat info {};
        if (!top || ::fstat(top.get(), &info) != 0) return;
        path_.push_back({info.st_dev, info.st_ino});
        walk(top.get(), root_.path().string(), "", 0);
    }

private:
    // Answers false when the walk is over.
    bool walk(int dir_fd, const std::string& full_dir, const std::string& relative, int depth) {
        while (listings_.size() <= static_cast<std::size_t>(depth)) listings_.emplace_back();
        bool go_on = true;
        for_each_entry(dir_fd, listings_[depth], [&](const dirent64* raw) {
            std::string_view name(raw->d_name);
            if (name.starts_with('.') || is_skipped_entry_name(name)) return true;
            std::string entry_relative = relative.empty() ? std::string(name) : relative + "/" + std::string(name);
            if (patterns_.excluded(entry_relative)) return true;

            bool is_dir = false;
            platform::pty::Fd folder;
            std::optional<FolderId> id;
            if (raw->d_type == DT_DIR || raw->d_type == DT_LNK || raw->d_type == DT_UNKNOWN) {
                // A folder on this folder's own mount is none of the folders above it, so it needs
                // no look before it is entered; a mount point, a link or a folder swapped for one
                // does.
                bool in_place = false;
                folder = raw->d_type == DT_DIR ? root_.open_listed_folder(dir_fd, raw->d_name, in_place)
                                               : root_.open_at(dir_fd, raw->d_name, O_RDONLY | O_DIRECTORY);
                if (in_place) id = FolderId{path_.back().dev, raw->d_ino};
                if (folder) {
                    is_dir = true;
                } else if (errno == EACCES) {
                    // A folder that may not be read is still named; it is not entered.
                    struct stat info {};
                    is_dir = ::fstatat(dir_fd, raw->d_name, &info, 0) == 0 && S_ISDIR(info.st_mode);
                } else if (errno == ENOENT && raw->d_type != DT_LNK) {
                    return true;  // gone since it was listed
                }
                // Else a file, or a link out of the workspace or to nowhere: named as what it is, a
                // name, and never entered.
            }
            std::string full = join_path(full_dir, name);
            if (!visit_(WalkEntry{name, full, entry_relative, is_dir})) return go_on = false;
            if (!folder || depth + 1 > max_depth_) return true;
            if (!id) {
                struct stat info {};
                if (::fstat(folder.get(), &info) != 0) return true;
                id = FolderId{info.st_dev, info.st_ino};
                if (std::find(path_.begin(), path_.end(), *id) != path_.end()) return true;
            }
            path_.push_back(*id);
            go_on = walk(folder.get(), full, entry_relative, depth + 1);
            path_.pop_back();
            return go_on;
        });
        return go_on;
    }

    const OpenRoot& root_;
    const Patterns& patterns_;
    const int max_depth_;
    Visit visit_;
    std::vector<FolderId> path_;
    // One listing buffer per depth: a folder's listing stays where it is while a folder in it is
    // walked (a deque, so a deeper one added never moves it).
    std::deque<ListingBuffer> listings_;
};

template <class Visit>
void walk_tree(const OpenRoot& root, const Patterns& patterns, int max_depth, Visit visit) {
    Walker<Visit>(root, patterns, max_depth, std::move(visit)).run();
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

// Room for the largest file searched and one byte more, made once per thread and never filled
// beforehand.
struct ReadBuffer {
    std::unique_ptr<char[]> bytes;
    std::size_t capacity = 0;
};

// Reads the file `name` of the folder `dir_fd` with one read of up to one byte more than `limit`:
// a regular file gives all its bytes to one read, so a second one would only find its end. The
// listing already said it is a regular file, so it is not looked at again once open; it is opened
// below the root without waiting, so a FIFO or device put in its place since is passed over (its
// read finds nothing, or nothing at once, or more than any file searched).
// Nothing for a file that cannot be read or is above `limit`.
std::optional<std::string_view> read_file_at(const OpenRoot& root, int dir_fd, const char* name, ReadBuffer& buffer,
                                             std::size_t limit) {
    const platform::pty::Fd fd = root.open_at(dir_fd, name, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!fd) return std::nullopt;
    if (buffer.capacity < limit + 1) {
        buffer.bytes.reset(new char[limit + 1]);
        buffer.capacity = limit + 1;
    }
    ssize_t n = 0;
    do {
        n = ::read(fd.get(), buffer.bytes.get(), limit + 1);
    } while (n < 0 && errno == EINTR);
    if (n < 0 || static_cast<std::size_t>(n) > limit) return std::nullopt;
    return std::string_view(buffer.bytes.get(), static_cast<std::size_t>(n));
}

using FileLines = std::vector<std::pair<int64_t, std::string>>;

// The lines of one file that match, as (number, line); at most `limit`. An unreadable file, one
// above the size limit or one that is not UTF-8 gives none.
FileLines matching_lines(const OpenRoot& root, int dir_fd, const char* name, LineMatcher& matcher, std::size_t limit,
                         ReadBuffer& buffer) {
    FileLines out;
    const auto read = read_file_at(root, dir_fd, name, buffer, kContentSearchMaxFileBytes);
    if (!read) return out;
    const std::string_view bytes = *read;
    if (!matcher.may_match(bytes) || !core::unicode::is_valid_utf8(bytes)) return out;
    for_each_line(bytes, [&](int64_t number, std::string_view line) {
        if (!matcher.matches(line)) return true;
        out.emplace_back(number, std::string(line));
        return out.size() < limit;
    });
    return out;
}

// A content search over a folder tree on several threads: folders are listed and files read as
// tasks, each relative to its folder's descriptor and never leaving the root (no path is looked up
// whole again), while the
// caller takes the rows in the order one thread walking depth first and reading each file in turn
// would give them. Tasks are taken in that same order (a task's key is its position in the walk),
// so the threads work just ahead of what the caller takes next and little is read past the last
// row needed. Until helpers start (or when none can), the caller runs the tasks itself.
class ContentSearch {
public:
    ContentSearch(const OpenRoot& root, const Patterns& patterns, const LineMatcher& matcher, std::size_t max_results)
        : root_dir_(root), patterns_(patterns), matcher_(matcher), max_results_(max_results) {}
    ContentSearch(const ContentSearch&) = delete;
    ContentSearch& operator=(const ContentSearch&) = delete;

    ~ContentSearch() {
        {
            std::lock_guard lock(mu_);
            stop_ = true;
        }
        queued_.notify_all();
        for (auto& thread : threads_) thread.join();
    }

    void run(json& rows) {
        platform::pty::Fd fd = root_dir_.open_at(root_dir_.fd(), ".", O_RDONLY | O_DIRECTORY);
        struct stat info {};
        if (!fd || ::fstat(fd.get(), &info) != 0) return;
        root_.full = root_dir_.path().string();
        root_.handle = std::make_shared<const platform::pty::Fd>(std::move(fd));
        root_.path.push_back({info.st_dev, info.st_ino});
        {
            std::lock_guard lock(mu_);
            queue_.push(Task{{}, &root_, nullptr});
        }
        take(root_, rows);
    }

private:
    // An open folder; closed when its listing and the reads and opens below it that need it are
    // done.
    using FolderFd = std::shared_ptr<const platform::pty::Fd>;
    struct Folder;
    // Consecutive files of one folder, read together.
    struct Batch {
        Folder* folder = nullptr;
        FolderFd handle;
        std::vector<std::string> names;
        std::vector<FileLines> lines;
        bool done = false;
    };
    // A folder's entries in listing order: runs of files and the folders to enter.
    struct Slot {
        std::unique_ptr<Batch> batch;
        std::unique_ptr<Folder> folder;
    };
    struct Folder {
        FolderFd parent;  // until this folder is opened
        FolderFd handle;  // until its entries are read
        std::string name;
        std::string full;
        std::string relative;
        int depth = 0;
        // The folders from the root down to this one, for the loop check.
        std::vector<FolderId> path;
        // Listed as a folder (not a link to one): its id is the inode its listing gave on its
        // parent's device, and it is stat'ed only if it turns out to be a mount point or a link.
        bool listed_as_folder = false;
        std::vector<Slot> slots;
        bool listed = false;
    };
    struct Task {
        std::vector<uint32_t> key;
        Folder* folder;
        Batch* batch;
        // The priority queue keeps its largest element on top: the smallest key must win.
        bool operator<(const Task& other) const { return key > other.key; }
    };
    static constexpr std::size_t kBatchFiles = 16;
    // Files read ahead of the rows taken, at most.
    static constexpr std::size_t kMaxReadAhead = 4096;
    static constexpr std::size_t kMaxHelpers = 8;

    struct ThreadScratch {
        LineMatcher matcher;
        ReadBuffer buffer;
        ListingBuffer listing;
    };

    // Takes the rows of `folder` and everything below it, in walk order; false once they are
    // complete.
    bool take(Folder& folder, json& rows) {
        wait_for(folder.listed);
        for (auto& slot : folder.slots) {
            if (slot.folder) {
                if (!take(*slot.folder, rows)) return false;
                continue;
            }
            Batch& batch = *slot.batch;
            wait_for(batch.done);
            for (std::size_t i = 0; i < batch.names.size(); ++i) {
                if (batch.lines[i].empty()) continue;
                const std::string full = join_path(folder.full, batch.names[i]);
                for (const auto& [number, text] : batch.lines[i]) {
                    rows.push_back(content_row(full, number, text));
                    if (rows.size() >= max_results_) return false;
                }
            }
            const std::size_t files = batch.names.size();
            slot.batch.reset();
            bool below_cap = false;
            {
                std::lock_guard lock(mu_);
                below_cap = unread_ahead_ >= kMaxReadAhead && unread_ahead_ - files < kMaxReadAhead;
                unread_ahead_ -= files;
            }
            if (below_cap) queued_.notify_all();
        }
        folder.slots.clear();
        return true;
    }

    // Waits until `flag` is set by whoever runs its task, running the smallest task left meanwhile:
    // before the helpers start (or when none can) that is the one it waits for, and later it is
    // work that has to be done anyway, so the caller sleeps only when nothing is left to start.
    void wait_for(const bool& flag) {
        std::unique_lock lock(mu_);
        while (!flag) {
            if (!queue_.empty()) {
                Task task = queue_.top();
                queue_.pop();
                lock.unlock();
                run_task(task, caller_scratch_);
                lock.lock();
                continue;
            }
            finished_.wait(lock);
        }
    }

    void helper() {
        ThreadScratch scratch{matcher_, {}};
        std::unique_lock lock(mu_);
        while (true) {
            // The helpers stay at most so many files ahead of what the caller has taken, so a
            // slow file does not let them read (and hold the rows of) the rest of the tree. The
            // batch the caller waits for is never held back: tasks are taken in walk order, so it
            // is taken before any batch after it.
            queued_.wait(lock, [&] { return stop_ || helper_may_take(); });
            if (stop_) return;
            Task task = queue_.top();
            queue_.pop();
            const bool more = helper_may_take();
            lock.unlock();
            // A helper woken for one task wakes the next one while tasks are left, so a sleeping
            // helper is woken only for work there is.
            if (more) queued_.notify_one();
            run_task(task, scratch);
            lock.lock();
        }
    }

    bool helper_may_take() const { return !queue_.empty() && unread_ahead_ < kMaxReadAhead; }

    void run_task(const Task& task, ThreadScratch& scratch) {
        std::vector<Task> next;
        if (task.folder != nullptr) {
            list(*task.folder, task.key, next, scratch);
        } else {
            read(*task.batch, scratch);
        }
        {
            std::lock_guard lock(mu_);
            for (auto& t : next) queue_.push(std::move(t));
            if (task.folder != nullptr) {
                task.folder->listed = true;
            } else {
                task.batch->done = true;
                unread_ahead_ += task.batch->names.size();
            }
        }
        // Neither wakes anyone (nor costs a system call) when no one sleeps.
        finished_.notify_all();
        if (!next.empty()) queued_.notify_one();
        if (next.size() > 1) start_helpers();
    }

    void read(Batch& batch, ThreadScratch& scratch) {
        batch.lines.resize(batch.names.size());
        const int fd = batch.handle->get();
        for (std::size_t i = 0; i < batch.names.size(); ++i) {
            if (stopped()) break;
            batch.lines[i] =
                matching_lines(root_dir_, fd, batch.names[i].c_str(), scratch.matcher, max_results_, scratch.buffer);
        }
        batch.handle.reset();
    }

    // Opens the folder (the root is open already), lists it and makes its batches and subfolders,
    // with their tasks in `next`.
    void list(Folder& folder, const std::vector<uint32_t>& key, std::vector<Task>& next, ThreadScratch& scratch) {
        if (!folder.handle) {
            platform::pty::Fd fd = open_folder(folder);
            folder.parent.reset();
            if (!fd) return;
            folder.handle = std::make_shared<const platform::pty::Fd>(std::move(fd));
        }
        if (stopped()) {
            folder.handle.reset();
            return;
        }
        const int dir_fd = folder.handle->get();
        Batch* open_batch = nullptr;
        for_each_entry(dir_fd, scratch.listing, [&](const dirent64* raw) {
            std::string_view name(raw->d_name);
            if (name.starts_with('.') || is_skipped_entry_name(name)) return;
            std::string relative =
                folder.relative.empty() ? std::string(name) : folder.relative + "/" + std::string(name);
            if (patterns_.excluded(relative)) return;

            // What a link leads to is only a hint here: nothing is read or entered through one that
            // leads out of the workspace, since every open stays below the root.
            bool is_dir = false;
            bool is_file = raw->d_type == DT_REG;
            FolderId id{};
            if (raw->d_type == DT_DIR) {
                // A folder on this folder's own mount is none of the folders above it (folders have
                // no second name), so nothing needs looking at before it is opened.
                is_dir = true;
                id = FolderId{folder.path.back().dev, raw->d_ino};
            } else if (raw->d_type == DT_LNK || raw->d_type == DT_UNKNOWN) {
                struct stat info {};
                if (::fstatat(dir_fd, raw->d_name, &info, 0) != 0) {
                    // A link that leads nowhere is a file that cannot be read.
                    if (raw->d_type != DT_LNK) return;
                    is_file = true;
                } else if (S_ISDIR(info.st_mode)) {
                    is_dir = true;
                    id = FolderId{info.st_dev, info.st_ino};
                } else {
                    is_file = S_ISREG(info.st_mode);
                }
            }
            if (is_dir) {
                open_batch = nullptr;
                if (folder.depth + 1 > max_depth_) return;
                const bool listed_as_folder = raw->d_type == DT_DIR;
                if (!listed_as_folder && std::find(folder.path.begin(), folder.path.end(), id) != folder.path.end())
                    return;
                auto child = std::make_unique<Folder>();
                child->listed_as_folder = listed_as_folder;
                child->parent = folder.handle;
                child->name = std::string(name);
                child->full = join_path(folder.full, name);
                child->relative = std::move(relative);
                child->depth = folder.depth + 1;
                child->path = folder.path;
                child->path.push_back(id);
                next.push_back(Task{slot_key(key, folder.slots.size()), child.get(), nullptr});
                folder.slots.push_back(Slot{nullptr, std::move(child)});
                return;
            }
            // Pipes, sockets and devices are never read: a read could wait for ever (and a file
            // swapped for one meanwhile is passed over when it is opened).
            if (!is_file || !is_searched_extension(name) || !patterns_.glob_allows(relative)) return;
            if (open_batch == nullptr || open_batch->names.size() >= kBatchFiles) {
                auto batch = std::make_unique<Batch>();
                batch->folder = &folder;
                batch->handle = folder.handle;
                open_batch = batch.get();
                next.push_back(Task{slot_key(key, folder.slots.size()), nullptr, open_batch});
                folder.slots.push_back(Slot{std::move(batch), nullptr});
            }
            open_batch->names.emplace_back(name);
        });
        folder.handle.reset();
    }

    // Opens a folder found in its parent's listing, below the root only: one swapped for a link out
    // of it since it was listed is not entered. One listed as a folder is opened as one on its
    // parent's mount; a mount point (or a link swapped in) is looked at once open and not entered
    // when it is a folder above it.
    platform::pty::Fd open_folder(Folder& folder) {
        const int parent = folder.parent->get();
        const char* name = folder.name.c_str();
        if (!folder.listed_as_folder) return root_dir_.open_at(parent, name, O_RDONLY | O_DIRECTORY);
        bool in_place = false;
        platform::pty::Fd fd = root_dir_.open_listed_folder(parent, name, in_place);
        if (!fd || in_place) return fd;
        struct stat info {};
        if (::fstat(fd.get(), &info) != 0) return {};
        folder.path.back() = FolderId{info.st_dev, info.st_ino};
        const auto above = folder.path.end() - 1;
        if (std::find(folder.path.begin(), above, folder.path.back()) != above) return {};
        return fd;
    }

    static std::vector<uint32_t> slot_key(const std::vector<uint32_t>& key, std::size_t slot) {
        std::vector<uint32_t> out;
        out.reserve(key.size() + 1);
        out = key;
        out.push_back(static_cast<uint32_t>(slot));
        return out;
    }

    bool stopped() const { return stop_.load(std::memory_order_relaxed); }

    // The helpers start once there is more than one task to share, so a search of a handful of
    // files starts none. One per processor: the caller mostly takes rows and reads what is left.
    void start_helpers() {
        std::lock_guard start(start_mu_);
        if (helpers_started_) return;
        helpers_started_ = true;
        const std::size_t count = std::clamp<std::size_t>(core::runtime::usable_cores(), 1, kMaxHelpers);
        for (std::size_t i = 0; i < count; ++i) {
            try {
                threads_.emplace_back([this] { helper(); });
            } catch (const std::system_error&) {
                break;  // fewer threads, or the caller alone
            }
        }
    }

    const OpenRoot& root_dir_;
    const Patterns& patterns_;
    const LineMatcher& matcher_;
    const std::size_t max_results_;
    const int max_depth_ = kContentSearchMaxDepth;
    Folder root_;
    ThreadScratch caller_scratch_{matcher_, {}};
    std::mutex mu_;
    // Helpers wait here for a task to take, the caller for a task to be done.
    std::condition_variable queued_;
    std::condition_variable finished_;
    std::priority_queue<Task> queue_;
    // Files read whose rows the caller has not taken yet.
    std::size_t unread_ahead_ = 0;
    std::atomic<bool> stop_ = false;
    std::mutex start_mu_;
    bool helpers_started_ = false;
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
    auto root = OpenRoot::open(workspace);
    if (!root) return rows;
    ContentSearch(*root, patterns, matcher, max_results).run(rows);
    return rows;
}

json search_files(const WorkspaceRoot& workspace, std::string_view query, uint32_t max_results,
                  const SearchOptions& options) {
    using namespace workspace_search_detail;
    json rows = json::array();
    if (max_results == 0) return rows;
    const std::string needle = options.case_sensitive ? std::string(query) : core::unicode::to_lower_full(query);
    Patterns patterns(options);
    auto root = OpenRoot::open(workspace);
    if (!root) return rows;
    walk_tree(*root, patterns, kNameSearchMaxDepth, [&](const WalkEntry& entry) {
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
