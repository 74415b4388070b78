// The structured diff of the source-control view: the diff of a repository's working tree or of
// one file, unstaged or staged, as git's text (capped at 2 MiB) and its hunks taken apart. A file
// git does not track gets a diff made up here, in git's form for a new file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.hpp"
#include "core/record.hpp"
#include "core/result.hpp"
#include "tools/workspace_root.hpp"

namespace kestrune::tools {

struct DiffHunk {
    // The file of the last "+++ b/" header before the hunk (for a deleted file its "--- a/" one).
    std::string file;
    int32_t old_start = 0;
    int32_t old_count = 0;
    int32_t new_start = 0;
    int32_t new_count = 0;
    // The hunk's lines with their first character and without their line endings.
    std::vector<std::string> lines;
    bool operator==(const DiffHunk&) const = default;
};
KESTRUNE_RECORD(DiffHunk)

struct GitDiff {
    std::string raw;
    bool truncated = false;
    uint64_t total_bytes = 0;
    std::vector<DiffHunk> hunks;
};
KESTRUNE_RECORD(GitDiff)

struct GitDiffRequest {
    WorkspaceRoot path;  // the workspace holding the repository
    bool staged = false;
    // A path relative to the repository root as git_status reports it; none: the whole tree.
    std::optional<std::string> file;
    // The file's former path when it was renamed.
    std::optional<std::string> orig_file;
};

// The answered text is cut to this many bytes.
inline constexpr std::size_t kDiffCapBytes = 2'097'152;
inline constexpr std::string_view kDiffTruncatedNote = "[diff truncated at 2 MiB for workspace safety]";

// Runs git in the repository that holds `request.path` and answers the diff. A failing git run is
// answered with its message as the text and no hunks; errors: "not a git repository", or a cancel.
core::Result<GitDiff> read_git_diff(const GitDiffRequest& request, const core::CancellationToken& cancel);

// The made-up diff of an untracked file read at `root` (the repository, inside `workspace`) joined
// with `file`; a file that cannot be read, leads out of the workspace or is no regular file gives
// "error: cannot read …" with the reason.
std::string untracked_file_diff(const WorkspaceRoot& workspace, const std::filesystem::path& root,
                                std::string_view file);

// Caps `text` and reads its hunks.
GitDiff structured_diff(std::string text);

// Reads the hunks of a diff text.
std::vector<DiffHunk> parse_diff_hunks(std::string_view raw);

}  // namespace kestrune::tools
