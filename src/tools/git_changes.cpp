/*
 * Carries out the git commands that alter a repository and turns each outcome into a result or an
 * error text. Apart from creating a repository, the functions first find the repository root for
 * the workspace path and run git there. TRY returns the first error to the caller, so a later
 * command runs only after the earlier ones succeeded. The cancellation token is passed on to each
 * git run.
 */
#include "tools/git_changes.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "core/unicode.hpp"
#include "tools/git.hpp"
#include "tools/git_runner.hpp"

namespace kestrune::tools {

namespace fs = std::filesystem;

namespace git_changes_detail {

// One checked git run in the repository that holds `path`: its success text or its error text.
core::Result<std::string> checked_in_repository(const WorkspaceRoot& path, const std::vector<std::string>& args,
                                                const core::CancellationToken& cancel) {
    const fs::path root = TRY(require_git_root(path));
    return checked_text(run_git_checked(root, args, cancel));
}

// The untracked path of a porcelain v1 line ("?? path"); empty for other lines.
std::string_view untracked_path(std::string_view line) {
    if (line.size() < 2 || !line.starts_with("??")) return {};
    if (line.size() < 4) return {};
    return line.substr(3);
}

}  // namespace git_changes_detail

using git_changes_detail::checked_in_repository;

core::Result<void> stage_files(const WorkspaceRoot& path, const std::vector<std::string>& files,
                               const core::CancellationToken& cancel) {
    // git's success text is dropped here, since the caller only learns whether staging worked.
    TRY(checked_in_repository(path, files.empty() ? std::vector<std::string>{"add", "-A"} : with_paths({"add"}, files),
                              cancel));
    return {};
}

core::Result<void> unstage_files(const WorkspaceRoot& path, const std::vector<std::string>& files,
                                 const core::CancellationToken& cancel) {
    // This form of reset moves index entries back to HEAD and leaves the working tree alone, so
    // the edits themselves are kept.
    TRY(checked_in_repository(
        path, files.empty() ? std::vector<std::string>{"reset", "HEAD"} : with_paths({"reset", "HEAD"}, files), cancel));
    return {};
}

core::Result<void> discard_files(const WorkspaceRoot& path, const std::vector<std::string>& files,
                                 const core::CancellationToken& cancel) {
    const fs::path root = TRY(require_git_root(path));
    // An empty list does not mean "everything" here, unlike in staging and unstaging, because
    // discarded edits cannot be brought back.
    if (files.empty()) return core::fail(std::string(kDiscardNeedsFilesText));
    const std::string status = TRY(checked_text(run_git_checked(root, {"status", "--porcelain=v1"}, cancel)));
    const auto lines = split_output_lines(status);
    // Every file is checked before anything is restored, so one untracked name in the list refuses
    // the whole call and no file is half discarded.
    for (const std::string& file : files) {
        for (const std::string& line : lines) {
            std::string_view untracked = git_changes_detail::untracked_path(line);
            if (!untracked.empty() && untracked == file)
                return core::fail(fmt::format("cannot discard untracked file: {}", file));
        }
    }
    // Restoring index and working tree together also drops changes that were already staged.
    TRY(checked_text(
        run_git_checked(root, with_paths({"restore", "--source=HEAD", "--staged", "--worktree"}, files), cancel)));
    return {};
}

core::Result<std::string> commit_changes(const WorkspaceRoot& path, const std::string& message,
                                         const core::CancellationToken& cancel) {
    const fs::path root = TRY(require_git_root(path));
    TRY(checked_text(run_git_checked(root, {"commit", "-m", message}, cancel)));
    // The commit's own output is a summary for people, so the full id is asked for separately, and
    // only once the commit has succeeded.
    const std::string head = TRY(checked_text(run_git_checked(root, {"rev-parse", "HEAD"}, cancel)));
    return std::string(core::unicode::trim_unicode(head));
}

core::Result<std::string> init_repository(const WorkspaceRoot& path, const core::CancellationToken& cancel) {
    // Runs in the given folder itself: looking for a repository root first would fail where none
    // exists yet.
    return checked_text(run_git_checked(path.path(), {"init"}, cancel));
}

core::Result<std::string> create_branch(const WorkspaceRoot& path, std::string_view name,
                                        const core::CancellationToken& cancel) {
    // The name stands before the "--" in the command, where git would read a leading dash as an
    // option, so it is checked before git is run.
    TRY(check_branch_name(name));
    return checked_in_repository(path, {"checkout", "-b", std::string(name), "--"}, cancel);
}

core::Result<std::string> checkout_branch(const WorkspaceRoot& path, std::string_view name,
                                          const core::CancellationToken& cancel) {
    TRY(check_branch_name(name));
    // The "--" after the name makes git take it as a branch or revision and not as a file of the
    // same name, whose changes would otherwise be overwritten.
    return checked_in_repository(path, {"checkout", std::string(name), "--"}, cancel);
}

core::Result<std::string> push_branch(const WorkspaceRoot& path, const core::CancellationToken& cancel) {
    return checked_in_repository(path, {"push"}, cancel);
}

core::Result<std::string> pull_branch(const WorkspaceRoot& path, const core::CancellationToken& cancel) {
    return checked_in_repository(path, {"pull"}, cancel);
}

}  // namespace kestrune::tools
