// The status of the source-control view: for the repository that holds a folder, the branch, the
// HEAD commit, the upstream with the ahead and behind counts, and one entry per changed, staged or
// untracked path, read from git's machine formats.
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

struct GitFileStatus {
    // Relative to the repository root; for a rename or a copy, the new path.
    std::string path;
    // X (index side) and Y (working-tree side) as git wrote them: " M", "R ", "??", "UU"...
    std::string status_code;
    bool staged = false;
    bool untracked = false;
    bool modified = false;
    bool added = false;
    bool deleted = false;
    bool renamed = false;  // copies count as renames
    std::optional<std::string> orig_path;
    bool operator==(const GitFileStatus&) const = default;
};
KESTRUNE_RECORD(GitFileStatus)

struct GitStatus {
    std::string root;
    std::string branch;  // "HEAD" when detached
    std::string sha;     // empty before the first commit
    std::optional<std::string> upstream;
    uint64_t ahead = 0;
    uint64_t behind = 0;
    std::vector<GitFileStatus> files;
};
KESTRUNE_RECORD(GitStatus)

// Runs git in the repository whose top folder is `path` or lies inside it. Errors: "not a git
// repository", followed by ": the folder is inside the repository at {}" when a repository's top
// lies above `path` (that folder is named, nothing is run there); "failed to run git: {}" when git
// cannot be started; git's trimmed error when its status run fails; a cancel.
core::Result<GitStatus> read_git_status(const WorkspaceRoot& path, const core::CancellationToken& cancel);

// The entries of `git status --porcelain=v1 -z`, in git's order.
std::vector<GitFileStatus> parse_porcelain_status(std::string_view text);

// "ahead behind" of `git rev-list --left-right --count`; an unreadable count is 0.
std::pair<uint64_t, uint64_t> parse_ahead_behind(std::string_view text);

}  // namespace kestrune::tools
