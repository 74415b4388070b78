/*
 * Answers the agent's questions about the workspace's git repository and makes checkpoint commits
 * by running git and packing its output as JSON. Each handler first looks for the repository root
 * and stops with the same text when there is none, then runs its git commands one after another in
 * that root. A command that cannot be started or runs out of time ends the handler at once with
 * that command's error. The line splitting at the top has external callers too, as it is declared
 * in the header.
 */
#include "tools/git.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/unicode.hpp"
#include "tools/path_sandbox.hpp"
#include "tools/tool_args.hpp"

namespace kestrune::tools {

namespace fs = std::filesystem;
using nlohmann::json;

// The views point into the caller's buffer and are valid only as long as it is. "a\r\n\nb" gives
// "a", "" and "b": empty lines in the middle are kept, and an empty text gives no lines.
std::vector<std::string_view> split_output_line_views(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = nl == std::string_view::npos ? text : text.substr(0, nl);
        // A "\r" is dropped only as part of a line end; on a last line without "\n" it stays as
        // content.
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    }
    return lines;
}

// Copies each line, so the result may outlive `text`.
std::vector<std::string> split_output_lines(std::string_view text) {
    const auto views = split_output_line_views(text);
    return {views.begin(), views.end()};
}

namespace git_detail {

// The tools' git: run_git_captured (its environment, a locked index waited out) and the 60 s
// limit. A git that cannot start fails with "error: …"; a time-out with "git timed out after
// 60000ms".
core::Result<CapturedRun> tool_git(const fs::path& dir, const std::vector<std::string>& args) {
    auto run = run_git_captured(dir, args, RunLimits{kGitTimeout, std::nullopt});
    if (run) return run;
    // Both kinds get the time-out text. Its number comes from kGitTimeout, so changing the limit
    // changes the message as well.
    if (run.error().kind() == "timeout" || run.error().kind() == "cancelled")
        return core::fail(fmt::format("git timed out after {}ms", kGitTimeout.count()));
    return core::fail("error: " + run.error().message());
}

ToolOutput git_failure(std::string error) {
    return ToolOutput::failure_without_output(std::move(error));
}

fs::path git_start_dir(const ToolContext& context) {
    return context.workspace_root ? context.workspace_root->path() : fs::path(".");
}

// The repository probe of the tools: from `start` up to the workspace root at most, so a
// workspace that is a plain folder inside a larger repository never reaches that repository.
std::optional<fs::path> workspace_git_root(const fs::path& start, const ToolContext& context) {
    // Without a workspace there is no upper bound, and the search goes up from `start` without a
    // ceiling.
    if (!context.workspace_root) return find_git_root(start);
    std::error_code ec;
    const fs::path& ceiling = context.workspace_root->path();
    // Resolves links and ".." while accepting a path whose last parts do not exist. On an error
    // the call returns an empty path, so the unresolved start is used instead.
    fs::path from = fs::weakly_canonical(start, ec);
    if (ec) from = start;
    return find_git_root(from, ceiling);
}

// rev-parse ends its answer with a newline, which must not become part of a branch name or commit
// id.
std::string git_trimmed(const CapturedRun& run) {
    return std::string(core::unicode::trim_unicode(run.stdout));
}

// The optional path only chooses where the search for the repository begins; the status itself
// covers the whole repository found from there.
ToolOutput git_status(const json& args, const ToolContext& context) {
    fs::path start = git_start_dir(context);
    if (auto path = core::json::string_member(args, "path")) {
        if (context.workspace_root) {
            // With a workspace, a model-given path stays inside it like any file argument.
            auto resolved = resolve_tool_path(*path, context);
            if (!resolved) return git_failure(resolved.error().message());
            start = *resolved;
        } else {
            start = *path;
        }
    }
    auto root = workspace_git_root(start, context);
    if (!root) return git_failure(std::string(kNotAGitRepositoryText));
    // With a detached HEAD git answers the word "HEAD" here instead of a branch name.
    auto branch = tool_git(*root, {"rev-parse", "--abbrev-ref", "HEAD"});
    if (!branch) return git_failure(branch.error().message());
    auto sha = tool_git(*root, {"rev-parse", "HEAD"});
    if (!sha) return git_failure(sha.error().message());
    // This output is split but not trimmed, because a leading space carries meaning in the
    // porcelain format: " M a.txt" is changed in the working tree only, "M  a.txt" is staged.
    auto status = tool_git(*root, {"status", "--porcelain=v1"});
    if (!status) return git_failure(status.error().message());
    return ToolOutput::ok(json{{"root", core::unicode::repair_utf8(root->string())},
                               {"branch", git_trimmed(*branch)},
                               {"sha", git_trimmed(*sha)},
                               {"status", split_output_lines(status->stdout)}});
}

ToolOutput git_diff(const json& args, const ToolContext& context) {
    const bool staged = arg_bool(args, "staged", false);
    auto root = workspace_git_root(git_start_dir(context), context);
    if (!root) return git_failure(std::string(kNotAGitRepositoryText));
    // Comparing with HEAD shows staged and unstaged changes together, while "--cached" compares
    // only the index with HEAD. Neither lists untracked files.
    auto diff = staged ? tool_git(*root, {"diff", "--cached"}) : tool_git(*root, {"diff", "HEAD"});
    if (!diff) return git_failure(diff.error().message());
    // Counts the lines of the diff text, so headers and context are included and the number is not
    // that of changed lines.
    const auto lines = split_output_lines(diff->stdout).size();
    return ToolOutput::ok(json{{"diff", diff->stdout}, {"lines", static_cast<std::uint64_t>(lines)}});
}

// Stages first, then asks for the status, then commits. Staging everything first brings new and
// deleted files into the commit, and an empty status afterwards means there is nothing to commit,
// which is answered as a success.
ToolOutput git_checkpoint(const json& args, const ToolContext& context) {
    const std::string message = arg_text(args, "message", "agent checkpoint");
    auto root = workspace_git_root(git_start_dir(context), context);
    if (!root) return git_failure(std::string(kNotAGitRepositoryText));
    auto added = tool_git(*root, {"add", "-A"});
    if (!added) return git_failure(added.error().message());
    auto status = tool_git(*root, {"status", "--porcelain"});
    if (!status) return git_failure(status.error().message());
    if (core::unicode::trim_unicode(status->stdout).empty())
        return ToolOutput::ok(json{{"committed", false}, {"reason", "no changes"}});

    // The message is an argument of its own after "-m", so one that begins with a dash is still
    // taken as the message.
    auto commit = tool_git(*root, {"commit", "-m", message});
    if (!commit) return git_failure(commit.error().message());
    // Read after the commit attempt: the new commit when it succeeded, otherwise the unchanged
    // HEAD.
    auto sha = tool_git(*root, {"rev-parse", "HEAD"});
    if (!sha) return git_failure(sha.error().message());
    // Judged by git's exit status: the summary line quotes the message and file names, so
    // words in it say nothing about the outcome.
    const bool committed = commit->exit_code == 0;
    ToolOutput out;
    out.success = committed;
    out.output = json{{"committed", committed}, {"sha", git_trimmed(*sha)}, {"message", message}};
    // git prints some reasons for not committing, such as "nothing to commit", on stdout, so that
    // text comes first and stderr is used only when stdout is empty.
    if (!committed) out.error = commit->stdout.empty() ? commit->stderr : commit->stdout;
    return out;
}

}  // namespace git_detail

ToolPtr make_git_status_tool() {
    const json path = text_property("Path within the git repository (defaults to workspace root)");
    return make_tool({"git.status", "Read git repository status: root, branch, SHA, and working tree changes",
                      RiskLevel::ReadOnly, object_schema({{"path", path}})},
                     git_detail::git_status);
}

ToolPtr make_git_diff_tool() {
    // No default: absent means both staged and unstaged changes.
    json staged{{"type", "boolean"}, {"description", "Show only staged changes (default: false, show all)"}};
    return make_tool({"git.diff", "Show git diff (staged and unstaged changes)", RiskLevel::ReadOnly,
                      object_schema({{"staged", staged}})},
                     git_detail::git_diff);
}

ToolPtr make_git_checkpoint_tool() {
    // The schema asks for a message; the handler still has a default text for a call without one.
    return make_tool({"git.checkpoint", "Create a git checkpoint commit for Agent file modifications", RiskLevel::Low,
                      object_schema({{"message", text_property("Checkpoint commit message")}}, {"message"})},
                     git_detail::git_checkpoint);
}

}  // namespace kestrune::tools
