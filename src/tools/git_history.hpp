// The history and branch reads of the source-control view: the latest commits, the message and
// changed files of one commit, a file's content at a revision, and the local branches. Every run
// goes in the root of the repository that holds the "path" argument.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.hpp"
#include "core/record.hpp"
#include "core/result.hpp"
#include "tools/workspace_root.hpp"

namespace kestrune::tools {

struct GitCommit {
    std::string sha;
    std::string short_sha;
    std::string author;
    std::string email;
    int64_t timestamp = 0;  // author time, Unix seconds; 0 when git's field cannot be read
    std::string message;    // the subject line, "|" signs included
    bool operator==(const GitCommit&) const = default;
};
KESTRUNE_RECORD(GitCommit)

struct GitCommitFile {
    std::string status;  // one character: M, A, D, R, C, T...
    std::string path;    // for a rename or copy, the new path
    std::optional<std::string> orig_path;
    bool operator==(const GitCommitFile&) const = default;
};
KESTRUNE_RECORD(GitCommitFile)

struct GitCommitFiles {
    std::string sha;   // as asked for
    std::string body;  // the whole message, trailing white space removed
    std::vector<GitCommitFile> files;
};
KESTRUNE_RECORD(GitCommitFiles)

struct GitBranch {
    std::string name;
    std::string sha;  // abbreviated
    bool current = false;
    bool operator==(const GitBranch&) const = default;
};
KESTRUNE_RECORD(GitBranch)

inline constexpr uint32_t kDefaultLogCount = 50;

// The newest `max_count` commits (50 when absent; 0 asks git for none). A git that fails, as in a
// repository without commits, gives no commits.
core::Result<std::vector<GitCommit>> read_git_log(const WorkspaceRoot& path, std::optional<uint32_t> max_count,
                                                  const core::CancellationToken& cancel);
// Errors: "invalid revision: {}" for an id beginning with "-"; git's trimmed error of either run.
core::Result<GitCommitFiles> read_commit_files(const WorkspaceRoot& path, std::string_view sha,
                                               const core::CancellationToken& cancel);
// The content of `file_path` at `revision` (HEAD when absent); an absolute path inside the root is
// asked for relative to it, with "/". A failing git gives its whole answer, untrimmed, as the error.
core::Result<std::string> read_file_at_revision(const WorkspaceRoot& path, std::string_view file_path,
                                                std::optional<std::string> revision,
                                                const core::CancellationToken& cancel);
// The local branches; "current" by git's "*" marker or by the name of the checked-out branch. On a
// detached head no branch is current and git's description of that head is not listed.
// A failing listing is an error; a failing look-up of the current name only leaves no name.
core::Result<std::vector<GitBranch>> read_git_branches(const WorkspaceRoot& path,
                                                       const core::CancellationToken& cancel);

// Lines of `log --pretty=%H|%h|%an|%ae|%at|%s`; lines with fewer than six fields are skipped.
std::vector<GitCommit> parse_git_log(std::string_view text);
// Lines of `diff-tree --name-status`.
std::vector<GitCommitFile> parse_name_status(std::string_view text);
// Lines of `branch --list --format=%(HEAD) %(refname:short) %(objectname:short)`.
std::vector<GitBranch> parse_branch_list(std::string_view text, std::string_view current_name);

}  // namespace kestrune::tools
