/*
 * Produces diffs for display, both as raw text and as parsed hunks. A request for one file first
 * asks git for its status: an untracked file gets a diff composed here from its bytes, and
 * otherwise git's own diff is used. Both kinds of text, and the diff of the whole repository, pass
 * through the same step, which caps the size and then parses the capped text. The parser goes line
 * by line and carries the current file name and line ranges from the headers to the hunks that
 * follow them.
 */
#include "tools/git_diff.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "core/record_impl.hpp"
#include "core/unicode.hpp"
#include "tools/git.hpp"
#include "tools/git_runner.hpp"
#include "tools/path_sandbox.hpp"

namespace kestrune::tools {

namespace fs = std::filesystem;

KESTRUNE_RECORD_FIELDS(DiffHunk, file, old_start, old_count, new_start, new_count, lines)
KESTRUNE_RECORD_FIELDS(GitDiff, raw, truncated, total_bytes, hunks)

namespace git_diff_detail {

// A decimal signed 32-bit number with an optional leading sign and nothing around it.
std::optional<int32_t> diff_number(std::string_view text) {
    // from_chars accepts a minus sign but no plus, so the plus is removed by hand. The digit check
    // after it refuses "+-5", which from_chars would otherwise read as -5.
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    }
    int32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Refuses numbers beyond 32 bits, reported through ec, and text with a rest such as "12a",
    // where reading stops before the end.
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// "start,count" or "start": an unreadable start is 0, a missing or unreadable count 1.
std::pair<int32_t, int32_t> diff_range(std::string_view range) {
    // "12,3" gives {12, 3} and "12" gives {12, 1}, since git leaves out a count of 1.
    size_t comma = range.find(',');
    int32_t start = diff_number(range.substr(0, comma)).value_or(0);
    if (comma == std::string_view::npos) return {start, 1};
    std::string_view count = range.substr(comma + 1);
    // Anything from a second comma on is ignored.
    count = count.substr(0, count.find(','));
    return {start, diff_number(count).value_or(1)};
}

std::string_view without_leading(std::string_view text, char c) {
    while (text.starts_with(c)) text.remove_prefix(1);
    return text;
}

// git writes a header path that holds a non-ASCII letter or a control character in C quotes
// (`+++ "b/caf\303\251.txt"`); read back, the name is the one git has on disk.
std::optional<std::string> quoted_header_path(std::string_view line, std::string_view lead, std::string_view prefix) {
    // An unquoted path, an unfinished quote, an unknown escape or a missing prefix all give
    // nullopt, and the caller then goes on to try the line as something else.
    if (!line.starts_with(lead)) return std::nullopt;
    std::string_view rest = line.substr(lead.size());
    if (!rest.starts_with('"')) return std::nullopt;
    std::string decoded;
    for (size_t i = 1; i < rest.size(); ++i) {
        char c = rest[i];
        if (c == '"') {
            // The prefix is compared after decoding, at the closing quote; text behind that quote
            // is ignored.
            if (!std::string_view(decoded).starts_with(prefix)) return std::nullopt;
            return core::unicode::repair_utf8(std::string_view(decoded).substr(prefix.size()));
        }
        if (c != '\\') {
            decoded += c;
            continue;
        }
        if (++i >= rest.size()) return std::nullopt;
        c = rest[i];
        switch (c) {
            case 'a': decoded += '\a'; break;
            case 'b': decoded += '\b'; break;
            case 't': decoded += '\t'; break;
            case 'n': decoded += '\n'; break;
            case 'v': decoded += '\v'; break;
            case 'f': decoded += '\f'; break;
            case 'r': decoded += '\r'; break;
            case '"': decoded += '"'; break;
            case '\\': decoded += '\\'; break;
            default: {
                // An octal escape has exactly three digits, and a first digit of at most 3 keeps
                // the value within one byte.
                if (c < '0' || c > '3' || i + 2 >= rest.size()) return std::nullopt;
                int value = 0;
                for (size_t k = 0; k < 3; ++k) {
                    char d = rest[i + k];
                    if (d < '0' || d > '7') return std::nullopt;
                    // For \303 this runs 3, 24, 195, the byte 0xC3; with \251 after it the two
                    // bytes form "é".
                    value = value * 8 + (d - '0');
                }
                decoded += static_cast<char>(value);
                // Skips the second and third digit; the loop's own step then moves past the
                // escape.
                i += 2;
            }
        }
    }
    return std::nullopt;
}

std::string display_name(std::string_view file) {
    std::string name(file);
    for (char& c : name) {
        if (c == '\\') c = '/';
    }
    return name;
}

}  // namespace git_diff_detail

// Lines keep their leading "+", "-" or space, so the caller can tell added, removed and context
// lines apart. A file section without any "@@", such as a pure rename or a binary file, adds no
// hunk.
std::vector<DiffHunk> parse_diff_hunks(std::string_view raw) {
    using namespace git_diff_detail;
    std::vector<DiffHunk> hunks;
    DiffHunk current;
    bool in_hunk = false;
    // The old side's name of the file being read, for a deleted file whose new side is /dev/null.
    std::optional<std::string> old_name;
    // Stores a copy and clears only the lines, because the file name in `current` also applies to
    // the next hunk of the same file.
    auto close = [&] {
        if (in_hunk && !current.lines.empty()) {
            hunks.push_back(current);
            current.lines.clear();
        }
    };
    for (std::string& line : split_output_lines(raw)) {
        if (line.starts_with("diff --git")) {
            close();
            in_hunk = false;
            // Forgotten at each new file, so a deletion is never listed under the name of the file
            // before it.
            old_name.reset();
            continue;
        }
        if (line.starts_with("+++ b/")) {
            current.file = line.substr(6);
            continue;
        }
        // Header lines between "diff --git" and the first "@@" only: inside a hunk the same text is
        // a changed line.
        if (!in_hunk) {
            if (line.starts_with("--- a/")) {
                old_name = line.substr(6);
                continue;
            }
            if (auto name = quoted_header_path(line, "--- ", "a/")) {
                old_name = std::move(name);
                continue;
            }
            if (auto name = quoted_header_path(line, "+++ ", "b/")) {
                current.file = std::move(*name);
                continue;
            }
            if (line == "+++ /dev/null") {
                // A deleted file has no name on the new side, so its hunks are listed under the
                // old one.
                if (old_name) current.file = *old_name;
                continue;
            }
        }
        // Changed and context lines inside a hunk begin with a marker character, so "@@" at the
        // very start is a new hunk header and not file content.
        if (line.starts_with("@@")) {
            close();
            auto fields = core::unicode::split_white_space(line);
            if (fields.size() >= 3) {
                // "@@ -10,7 +12,8 @@ int f()" gives 10 and 7 for the old side, 12 and 8 for the
                // new; the text after the second "@@" is not used.
                std::tie(current.old_start, current.old_count) = diff_range(without_leading(fields[1], '-'));
                std::tie(current.new_start, current.new_count) = diff_range(without_leading(fields[2], '+'));
            }
            in_hunk = true;
            current.lines.clear();
            continue;
        }
        if (in_hunk) current.lines.push_back(std::move(line));
    }
    // No header follows the last hunk, so it has to be stored here.
    close();
    return hunks;
}

GitDiff structured_diff(std::string text) {
    GitDiff diff;
    // Taken before the text is cut or moved away, so it is the full size even when `raw` is
    // shorter.
    diff.total_bytes = text.size();
    if (text.size() > kDiffCapBytes) {
        diff.truncated = true;
        diff.raw = fmt::format("{}\n\n{}", core::unicode::truncate_bytes(text, kDiffCapBytes), kDiffTruncatedNote);
    } else {
        diff.raw = std::move(text);
    }
    // Parsed from the capped text, so hunks that lie wholly behind the cut are missing from the
    // list.
    diff.hunks = parse_diff_hunks(diff.raw);
    return diff;
}

namespace git_diff_detail {

// An untracked file's bytes, read below the workspace without waiting: a link out of it is not
// followed, and a FIFO put in the file's place is refused rather than waited on.
core::Result<std::string> read_untracked(const WorkspaceRoot& workspace, const fs::path& path) {
    auto root = OpenRoot::open(workspace);
    if (!root) return core::fail(root.error());
    // O_NONBLOCK lets the open of a FIFO return at once even without a writer, and O_NOCTTY keeps
    // a terminal device from becoming the controlling terminal.
    const platform::pty::Fd fd = root->open_below(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!fd) return core::fail(errno == EXDEV ? "it leads out of the workspace" : os_error_text(errno));
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return core::fail(os_error_text(errno));
    // Checked on the open descriptor and not on the path, so the file judged here is the very one
    // read next.
    if (!S_ISREG(info.st_mode)) return core::fail("it is not a regular file");
    return read_whole_fd(fd.get());
}

}  // namespace git_diff_detail

// Failures come back as text and not as an error; that text has no "@@" line, so it is shown as
// raw with no hunks. The file is opened under its given name, while the slashes are changed only
// for display.
std::string untracked_file_diff(const WorkspaceRoot& workspace, const fs::path& root, std::string_view file) {
    const std::string name = git_diff_detail::display_name(file);
    auto bytes = git_diff_detail::read_untracked(workspace, root / fs::path(std::string(file)));
    if (!bytes) return fmt::format("error: cannot read {}: {}", name, bytes.error().message());
    // One zero byte anywhere marks the file as binary, and only a short note with its size is
    // given.
    if (bytes->find('\0') != std::string::npos)
        return fmt::format("diff --git a/{0} b/{0}\nnew file (binary, {1} bytes)\n", name, bytes->size());

    const std::string text = core::unicode::repair_utf8(*bytes);
    // The pieces are views into `text`, which has to stay unchanged until the diff is assembled.
    std::vector<std::string_view> pieces;
    for (size_t pos = 0; pos < text.size();) {
        size_t nl = text.find('\n', pos);
        size_t end = nl == std::string::npos ? text.size() : nl + 1;
        std::string_view piece(text.data() + pos, end - pos);
        while (!piece.empty() && (piece.back() == '\n' || piece.back() == '\r')) piece.remove_suffix(1);
        pieces.push_back(piece);
        pos = end;
    }
    std::string diff = fmt::format("diff --git a/{0} b/{0}\nnew file mode 100644\n--- /dev/null\n+++ b/{0}\n@@ -0,0 +1,{1} @@\n",
                                   name, pieces.size());
    // Two extra bytes per piece make room for the "+" and the newline.
    diff.reserve(diff.size() + text.size() + pieces.size() * 2);
    for (std::string_view piece : pieces) {
        diff += '+';
        diff += piece;
        diff += '\n';
    }
    return diff;
}

core::Result<GitDiff> read_git_diff(const GitDiffRequest& request, const core::CancellationToken& cancel) {
    const auto root = TRY(require_git_root(request.path));

    if (!request.file) {
        std::vector<std::string> args = {"diff", request.staged ? "--cached" : "HEAD", "--unified=3"};
        return structured_diff(TRY(run_git(root, args, cancel)).text);
    }
    const std::string& file = *request.file;
    // With "-z" git writes paths unquoted and ends them with a zero byte; only the two status
    // letters at the front are needed here.
    auto status = TRY(run_git(root, {"status", "--porcelain=v1", "-z", "--", file}, cancel));
    // Either side of an untracked file is the whole file.
    if (status.text.starts_with("??")) return structured_diff(untracked_file_diff(request.path, root, file));

    std::vector<std::string> args = {"diff"};
    // Without "--cached" a single file is compared with the index, so changes already staged do
    // not show, whereas the diff of the whole repository above compares with HEAD.
    if (request.staged) args.emplace_back("--cached");
    for (const char* arg : {"--unified=3", "--find-renames", "--"}) args.emplace_back(arg);
    args.push_back(file);
    // git pairs a rename only when both names are among the given paths; with the new name alone
    // the file would appear as entirely added.
    if (request.orig_file && !request.orig_file->empty() && *request.orig_file != file)
        args.push_back(*request.orig_file);
    return structured_diff(TRY(run_git(root, args, cancel)).text);
}

}  // namespace kestrune::tools
