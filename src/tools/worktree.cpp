/*
 * Adds and removes git worktrees for agent threads and keeps an in-memory record of each. Creation
 * derives an id, branch and folder, runs git, and stores the record only once git has succeeded.
 * Removal starts from that record, so it needs the same thread id that creation was given. The
 * registry's mutex guards the map alone; git runs outside it.
 */
#include "tools/worktree.hpp"

#include "core/clock.hpp"
#include "core/ignore_error.hpp"
#include "core/unicode.hpp"
#include "core/uuid.hpp"
#include "tools/git_runner.hpp"

namespace kestrune::tools {

namespace fs = std::filesystem;

void WorktreeRegistry::put(WorktreeInfo info) {
    std::lock_guard lock(mutex_);
    records_.insert_or_assign(info.thread_id, std::move(info));
}

std::optional<WorktreeInfo> WorktreeRegistry::take(const std::string& thread_id) {
    std::lock_guard lock(mutex_);
    auto node = records_.extract(thread_id);
    // An empty node means no such thread. Extracting finds and erases under one lock, so two
    // callers can't both get the same record.
    if (node.empty()) return std::nullopt;
    return std::move(node.mapped());
}

std::vector<WorktreeInfo> WorktreeRegistry::list() const {
    std::lock_guard lock(mutex_);
    std::vector<WorktreeInfo> copies;
    copies.reserve(records_.size());
    for (const auto& [thread, info] : records_) copies.push_back(info);
    return copies;
}

std::string worktree_id(std::string_view uuid) {
    // A text shorter than eight characters is used whole; otherwise substr would start before its
    // beginning.
    return "wt-" + std::string(uuid.size() >= 8 ? uuid.substr(uuid.size() - 8) : uuid);
}

std::string worktree_branch(std::string_view agent_id) {
    return std::string(kWorktreeBranchPrefix) + std::string(core::unicode::truncate_bytes(agent_id, 8));
}

fs::path worktree_folder(const fs::path& repo_root, std::string_view id) {
    // A trailing slash leaves no filename, so one more step up is needed: "/a/repo" and "/a/repo/"
    // both give "/a". A bare relative "repo" has an empty parent and falls back to itself.
    fs::path parent = repo_root.has_filename() ? repo_root.parent_path() : repo_root.parent_path().parent_path();
    if (parent.empty()) parent = repo_root;
    return parent / kWorktreesFolder / id;
}

namespace worktree_detail {

// git in the repository's root, in a session of its own with the environment unchanged and no limit.
core::Result<CapturedRun> git_in(const fs::path& repo_root, const std::vector<std::string>& args) {
    return run_captured("git", repo_root, args, {}, RunLimits{});
}

}  // namespace worktree_detail

core::Result<WorktreeInfo> create_worktree(WorktreeRegistry& registry, const WorktreeRequest& request) {
    const fs::path repository = TRY(require_git_root(request.repo_root));
    WorktreeInfo info;
    info.id = worktree_id(core::new_uuid_v7());
    info.branch = worktree_branch(request.agent_id);
    info.path = worktree_folder(repository, info.id).string();
    // The folder comes from the caller's root: after "--end-of-options" it is never an option.
    auto run = TRY(worktree_detail::git_in(
        repository, {"worktree", "add", "-b", info.branch, "--end-of-options", info.path, "HEAD"}));
    // Returning here keeps a failed worktree out of the registry.
    if (run.exit_code != 0) return core::fail(std::move(run.stderr));
    info.agent_id = request.agent_id;
    info.session_id = request.session_id;
    info.thread_id = request.thread_id;
    info.created_at_ms = core::now_ms();
    info.active = true;
    registry.put(info);
    return info;
}

void remove_worktree(WorktreeRegistry& registry, const std::string& thread_id, const WorkspaceRoot& workspace) {
    // The record leaves the registry before git runs, so a repeated call for this thread does
    // nothing.
    auto info = registry.take(thread_id);
    if (!info) return;
    auto repository = require_git_root(workspace);
    if (!repository) {
        core::ignore_error(std::move(repository), "agent worktree left: its workspace is no repository");
        return;
    }
    const fs::path& repo_root = *repository;
    // Best effort: a folder or branch already gone changes nothing (git then exits non-zero, which
    // is not a failure here); a git that cannot start is logged.
    core::ignore_error(
        worktree_detail::git_in(repo_root, {"worktree", "remove", "--force", "--end-of-options", info->path}),
        "agent worktree folder not removed");
    // The folder goes first because git refuses to delete a branch that a worktree has checked
    // out. -D also deletes unmerged commits' branch.
    core::ignore_error(worktree_detail::git_in(repo_root, {"branch", "-D", "--end-of-options", info->branch}),
                       "agent worktree branch not deleted");
}

}  // namespace kestrune::tools
