// Agent worktrees: a further working folder of a repository for one agent thread, on a branch of
// its own, in ".kestrune-worktrees" beside the repository root. The records live only in memory,
// one per thread; the folders and branches stay on disk until removed.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/result.hpp"
#include "tools/workspace_root.hpp"
#include "tools/worktree_info.hpp"

namespace kestrune::tools {

inline constexpr std::string_view kWorktreesFolder = ".kestrune-worktrees";
inline constexpr std::string_view kWorktreeBranchPrefix = "zuv/agent-";

// Thread id to worktree. One lock, held only for each map operation, never while git runs.
class WorktreeRegistry {
public:
    // Replaces the thread's record, if any (its folder and branch are left as they are).
    void put(WorktreeInfo info);
    std::optional<WorktreeInfo> take(const std::string& thread_id);
    std::vector<WorktreeInfo> list() const;

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::string, WorktreeInfo> records_;
};

struct WorktreeRequest {
    WorkspaceRoot repo_root;  // the workspace that is the repository
    std::string agent_id;
    std::string session_id;
    std::string thread_id;
};

// "wt-" and the last eight hex digits of a UUID text (random bits of a version 7 UUID).
std::string worktree_id(std::string_view uuid);
// "zuv/agent-" and the first eight bytes of the agent id, cut back to a character boundary.
std::string worktree_branch(std::string_view agent_id);
// The parent of the root (the root itself when it has none) / ".kestrune-worktrees" / id.
std::filesystem::path worktree_folder(const std::filesystem::path& repo_root, std::string_view id);

// Runs "git worktree add -b branch folder HEAD" in the root, then records the worktree. Errors:
// "not a git repository" unless the workspace is one itself (a repository above it is never used);
// the system's message when git cannot start, git's standard error (untrimmed) when it fails;
// nothing is recorded then.
core::Result<WorktreeInfo> create_worktree(WorktreeRegistry& registry, const WorktreeRequest& request);
// Takes the thread's record out; when there was one, removes its folder and deletes its branch,
// ignoring what git answers. Without a record no git runs.
void remove_worktree(WorktreeRegistry& registry, const std::string& thread_id, const WorkspaceRoot& repo_root);

}  // namespace kestrune::tools
