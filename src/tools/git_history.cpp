/*
 * Reads commits, changed files, file contents and branches by running git and taking its text
 * output apart. The four read functions share one path: find the repository root inside the
 * workspace, run git there, then hand the text to a parser or return it. A revision from the
 * caller is checked before git sees it. The parsers are pure functions over text and skip lines
 * that lack the fields they need, so one odd line does not lose the rest. They rely on the exact
 * format strings passed to git here, so a format and its parser have to change together.
 */
#include "tools/git_history.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>

#include "core/record_impl.hpp"
#include "core/unicode.hpp"
#include "tools/git.hpp"
#include "tools/git_runner.hpp"

namespace kestrune::tools {

namespace fs = std::filesystem;

KESTRUNE_RECORD_FIELDS(GitCommit, sha, short_sha, author, email, timestamp, message)
KESTRUNE_RECORD_FIELDS(GitCommitFile, status, path, orig_path)
KESTRUNE_RECORD_FIELDS(GitCommitFiles, sha, body, files)
KESTRUNE_RECORD_FIELDS(GitBranch, name, sha, current)

namespace git_history_detail {

// The text must be a number from end to end: "1700000000" is read as it stands, while "12x", an
// empty text or an overflowing value gives 0. The plus sign is dropped first because
// std::from_chars does not accept one.
int64_t signed_decimal(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return 0;
    return value;
}

// Pieces of `line` split at `separator`, the last piece taking the rest when `limit` is reached.
std::vector<std::string_view> split_fields(std::string_view line, char separator, size_t limit) {
    // The pieces are views into the caller's text, which must outlive them. A limit of 6 allows
    // five cuts, and npos in effect sets no limit. An empty line still gives one empty piece.
    std::vector<std::string_view> fields;
    while (fields.size() + 1 < limit) {
        size_t at = line.find(separator);
        if (at == std::string_view::npos) break;
        fields.push_back(line.substr(0, at));
        line.remove_prefix(at + 1);
    }
    fields.push_back(line);
    return fields;
}

// `file_path` relative to `root` when it lies inside it (compared component by component), with "/".
std::string path_in_repository(const fs::path& root, std::string_view file_path) {
    // A root written with a trailing slash ends in an empty component, which would match nothing
    // in the file's path; parent_path() drops it.
    const fs::path base = root.has_filename() ? root : root.parent_path();
    const fs::path file(file_path);
    // Comparing whole components keeps "/repo" from matching "/repository/a.cpp", while
    // "/repo/src/a.cpp" leaves "src/a.cpp". A path outside the root, or an already relative one,
    // is passed on as given.
    auto [root_end, file_at] = std::mismatch(base.begin(), base.end(), file.begin(), file.end());
    std::string text;
    if (root_end == base.end()) {
        fs::path rest;
        for (auto it = file_at; it != file.end(); ++it) rest /= *it;
        text = rest.generic_string();
    } else {
        text = std::string(file_path);
    }
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

}  // namespace git_history_detail

std::vector<GitCommit> parse_git_log(std::string_view text) {
    std::vector<GitCommit> commits;
    for (const std::string& line : split_output_lines(text)) {
        // The subject comes last in the format, so the limit leaves its own "|" signs uncut: a
        // sixth field "fix a|b" stays whole.
        auto fields = git_history_detail::split_fields(line, '|', 6);
        if (fields.size() < 6) continue;
        commits.push_back(GitCommit{std::string(fields[0]), std::string(fields[1]), std::string(fields[2]),
                                    std::string(fields[3]), git_history_detail::signed_decimal(fields[4]),
                                    std::string(fields[5])});
    }
    return commits;
}

std::vector<GitCommitFile> parse_name_status(std::string_view text) {
    std::vector<GitCommitFile> files;
    for (const std::string& line : split_output_lines(text)) {
        auto fields = git_history_detail::split_fields(line, '\t', std::string_view::npos);
        if (fields.size() < 2 || fields[0].empty()) continue;
        GitCommitFile file;
        // Renames and copies carry a similarity score, as in "R087"; only the letter is kept.
        file.status = std::string(fields[0].substr(0, 1));
        // Three fields mean a rename or copy, with the old path before the new one: "R087",
        // "old.txt", "new.txt" gives path "new.txt" and orig_path "old.txt".
        if (fields.size() >= 3) {
            file.path = std::string(fields[2]);
            file.orig_path = std::string(fields[1]);
        } else {
            file.path = std::string(fields[1]);
        }
        files.push_back(std::move(file));
    }
    return files;
}

std::vector<GitBranch> parse_branch_list(std::string_view text, std::string_view current_name) {
    std::vector<GitBranch> branches;
    for (const std::string& line : split_output_lines(text)) {
        if (line.size() < 2) continue;
        // On a detached head (current name "HEAD") the marked line is git's description of that
        // head, such as "(HEAD detached at 1a2b3c4)", not a branch: it is left out.
        if (line[0] == '*' && current_name == "HEAD") continue;
        // Drops the marker column and the space after it, so "* main 1a2b3c4" becomes "main
        // 1a2b3c4". The length check above keeps substr in range. A branch name cannot contain a
        // space, so the first one ends the name.
        std::string_view rest = std::string_view(line).substr(2);
        size_t space = rest.find(' ');
        if (space == std::string_view::npos) continue;
        GitBranch branch{std::string(rest.substr(0, space)), std::string(rest.substr(space + 1)), false};
        branch.current = line[0] == '*' || (!current_name.empty() && branch.name == current_name);
        branches.push_back(std::move(branch));
    }
    return branches;
}

core::Result<std::vector<GitCommit>> read_git_log(const WorkspaceRoot& path, std::optional<uint32_t> max_count,
                                                  const core::CancellationToken& cancel) {
    const fs::path root = TRY(require_git_root(path));
    const std::string count = "-" + std::to_string(max_count.value_or(kDefaultLogCount));
    auto answer = TRY(run_git(root, {"log", count, "--pretty=%H|%h|%an|%ae|%at|%s"}, cancel));
    if (answer.exit_code != 0) return std::vector<GitCommit>{};
    return parse_git_log(answer.text);
}

core::Result<GitCommitFiles> read_commit_files(const WorkspaceRoot& path, std::string_view sha,
                                               const core::CancellationToken& cancel) {
    TRY(check_revision(sha));
    const fs::path root = TRY(require_git_root(path));
    const std::string id(sha);
    const std::string body =
        TRY(checked_text(run_git_checked(root, {"show", "-s", "--format=%B", "--end-of-options", id}, cancel)));
    // --root makes a repository's first commit list its files as added instead of nothing, -r
    // names files rather than their top folders, and --find-renames produces the three-field lines
    // that fill orig_path.
    const std::string tree = TRY(checked_text(run_git_checked(
        root, {"diff-tree", "--no-commit-id", "--name-status", "-r", "--root", "--find-renames", "--end-of-options", id},
        cancel)));
    return GitCommitFiles{id, std::string(core::unicode::trim_end_unicode(body)), parse_name_status(tree)};
}

core::Result<std::string> read_file_at_revision(const WorkspaceRoot& path, std::string_view file_path,
                                                std::optional<std::string> revision,
                                                const core::CancellationToken& cancel) {
    const std::string rev = revision.value_or("HEAD");
    TRY(check_revision(rev));
    // The file's own folder starts the search, so a repository inside the workspace is found.
    const fs::path root = TRY(require_git_root(path, fs::path(std::string(file_path))));
    // git resolves the part after the colon from the top of the revision's tree, as in
    // "HEAD:src/a.cpp", hence the path relative to the root.
    const std::string object = rev + ":" + git_history_detail::path_in_repository(root, file_path);
    // The checked runner would append git's warnings to the file's content; this one uses the
    // error stream only when standard output is empty.
    auto answer = TRY(run_git(root, {"show", "--end-of-options", object}, cancel));
    if (answer.exit_code != 0) return core::fail(std::move(answer.text));
    return std::move(answer.text);
}

core::Result<std::vector<GitBranch>> read_git_branches(const WorkspaceRoot& path,
                                                       const core::CancellationToken& cancel) {
    const fs::path root = TRY(require_git_root(path));
    auto listing =
        TRY(run_git(root, {"branch", "--list", "--format=%(HEAD) %(refname:short) %(objectname:short)"}, cancel));
    if (listing.exit_code != 0) return core::fail(std::string(core::unicode::trim_unicode(listing.text)));
    // Prints the branch name, or the word "HEAD" when detached, which parse_branch_list tests for.
    // The trim below removes the newline that would spoil both comparisons; with an empty name,
    // the "*" marker alone decides.
    auto head = TRY(run_git(root, {"rev-parse", "--abbrev-ref", "HEAD"}, cancel));
    const std::string current = head.exit_code == 0 ? std::string(core::unicode::trim_unicode(head.text)) : "";
    return parse_branch_list(listing.text, current);
}

}  // namespace kestrune::tools
