// The commands that change a repository: staging, unstaging, discarding and committing; creating a
// repository, creating and switching branches, pushing and pulling. Success is decided by git's
// exit status and a failure answers git's trimmed error text ("failed to run git: {}" when git
// cannot be started). Files and names from the caller never reach git as options.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.hpp"
#include "core/result.hpp"
#include "tools/workspace_root.hpp"

namespace kestrune::tools {

inline constexpr std::string_view kDiscardNeedsFilesText = "discard requires at least one tracked file";

// All changes ("add -A") when `files` is empty.
core::Result<void> stage_files(const WorkspaceRoot& path, const std::vector<std::string>& files,
                               const core::CancellationToken& cancel);
// The whole index ("reset HEAD") when `files` is empty.
core::Result<void> unstage_files(const WorkspaceRoot& path, const std::vector<std::string>& files,
                                 const core::CancellationToken& cancel);
// Restores index and working tree of tracked files from HEAD. Refuses, restoring nothing, when
// `files` is empty or names an untracked file ("cannot discard untracked file: {}").
core::Result<void> discard_files(const WorkspaceRoot& path, const std::vector<std::string>& files,
                                 const core::CancellationToken& cancel);
// Commits the index with `message` unchanged and answers the new HEAD commit id.
core::Result<std::string> commit_changes(const WorkspaceRoot& path, const std::string& message,
                                         const core::CancellationToken& cancel);

// These answer git's success text (its output, then its warnings).
core::Result<std::string> init_repository(const WorkspaceRoot& path, const core::CancellationToken& cancel);
core::Result<std::string> create_branch(const WorkspaceRoot& path, std::string_view name,
                                        const core::CancellationToken& cancel);
core::Result<std::string> checkout_branch(const WorkspaceRoot& path, std::string_view name,
                                          const core::CancellationToken& cancel);
core::Result<std::string> push_branch(const WorkspaceRoot& path, const core::CancellationToken& cancel);
core::Result<std::string> pull_branch(const WorkspaceRoot& path, const core::CancellationToken& cancel);

}  // namespace kestrune::tools
