// How the application runs git and gh: the repository probe, one process core shared by the agent's
// git tools and the git and gh commands, and the three runners of those commands. Every child runs
// without a shell, with empty standard input and both streams captured whole, in a session of its
// own: it has no terminal to ask for a password or a passphrase on, so such a question fails
// instead of stopping the child for ever (the commands' runs have no time limit; a push may take
// long).
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.hpp"
#include "core/result.hpp"
#include "tools/workspace_root.hpp"

namespace kestrune::tools {

inline constexpr std::string_view kNotAGitRepositoryText = "not a git repository";
// That refusal, with its code.
std::unexpected<core::Error> not_a_repository();

// The nearest folder, walking up the path's text from `start`, that holds a ".git" entry (folder
// or file, links followed). The root is spelled as `start` was; a relative start is only shortened
// through its own components. With a ceiling the walk never goes above it (a start outside the
// ceiling finds nothing), so a workspace inside a larger repository never reaches that repository.
std::optional<std::filesystem::path> find_git_root(const std::filesystem::path& start,
                                                   const std::optional<std::filesystem::path>& ceiling = {});

// The repository a command acts in, found as the agent's git tools find theirs: walking up from
// `start` (the workspace itself when none is given) to the workspace at most, so a plain folder
// inside a larger repository never reaches that repository. Fails with "not a git repository"
// when there is none, and when `start` lies outside the workspace.
core::Result<std::filesystem::path> require_git_root(const WorkspaceRoot& workspace,
                                                     const std::optional<std::filesystem::path>& start = {});

// Caller values never become git options. A revision (or commit id) that begins with "-" fails with
// "invalid revision: {}" and a branch name that does with "invalid branch name: {}", before git
// starts; callers still put a revision after "--end-of-options" and a branch name before "--".
core::Result<void> check_revision(std::string_view revision);
core::Result<void> check_branch_name(std::string_view name);
// `args` followed by "--" and the paths, which git then reads as paths only.
std::vector<std::string> with_paths(std::vector<std::string> args, const std::vector<std::string>& paths);

// What a finished program left, both streams decoded as UTF-8 with invalid sequences replaced.
struct CapturedRun {
    int exit_code = 0;
    std::string stdout;
    std::string stderr;
};

struct RunLimits {
    // None: the run takes as long as it takes.
    std::optional<std::chrono::milliseconds> timeout;
    // A cancel ends the child's whole process group at once.
    std::optional<core::CancellationToken> cancel;
};

// Starts `program args...` in `dir` (ours when empty) with `env` added to our environment and waits
// for it. Fails with the system's text when the program cannot be started, with "timed out after
// {}ms" (kind "timeout") or with "cancelled" (kind "cancelled").
core::Result<CapturedRun> run_captured(std::string_view program, const std::filesystem::path& dir,
                                       const std::vector<std::string>& args,
                                       const std::map<std::string, std::string>& env, const RunLimits& limits);

// The answer of a command runner. `run_git` always answers ok with one text; `run_git_checked` and
// `run_gh` answer a success text (ok) or an error text. The exit status is there for callers that
// decide success by it; it is missing when the program could not be started, and `start_error`
// then holds the system's message.
struct RunnerAnswer {
    bool ok = true;
    std::string text;
    std::optional<int> exit_code;
    std::string start_error;
};

// How long a git that found the index locked by another git is started again, and how often.
inline constexpr std::chrono::milliseconds kIndexLockWait{3000};
inline constexpr std::chrono::milliseconds kIndexLockStep{50};

// git run as run_captured runs it, with GIT_TERMINAL_PROMPT=0 and GIT_OPTIONAL_LOCKS=0 added (a
// status then never writes the index, so it never holds the index's lock for that opportunistic
// refresh). A git that ends because another git holds the repository's index lock (it then changed
// nothing) is started again every kIndexLockStep until kIndexLockWait has passed: a stage, commit
// or discard beside a diff or another command of the application (a refresh of the changes view is
// often under way when the user stages) waits its turn instead of failing. A lock that stays is
// answered as git answered it; a cancel during the wait is the cancel.
core::Result<CapturedRun> run_git_captured(const std::filesystem::path& dir, const std::vector<std::string>& args,
                                           const RunLimits& limits);

// run_git_captured under the command's token, without a time limit. The answer is standard output
// when git wrote any, else standard error, neither trimmed; "error: {}" when git cannot be started.
core::Result<RunnerAnswer> run_git(const std::filesystem::path& dir, const std::vector<std::string>& args,
                                   const core::CancellationToken& cancel);
// run_git_captured under the command's token, without a time limit. Exit status 0: standard
// output, followed by standard error (on a line of its own) when that is not blank. Otherwise the
// error text: trimmed standard error, else trimmed standard output; "failed to run git: {}" when
// git cannot be started.
core::Result<RunnerAnswer> run_git_checked(const std::filesystem::path& dir, const std::vector<std::string>& args,
                                           const core::CancellationToken& cancel);
// gh with GH_PROMPT_DISABLED=1 and GH_NO_UPDATE_NOTIFIER=1. Exit status 0: standard output alone.
// Otherwise trimmed standard error, else trimmed standard output; "failed to run gh: {}" when gh
// cannot be started.
core::Result<RunnerAnswer> run_gh(const std::filesystem::path& dir, const std::vector<std::string>& args,
                                  const core::CancellationToken& cancel);

// The text of a checked runner's answer: its success text, or its error text as the error (a
// cancel stays the cancel).
core::Result<std::string> checked_text(core::Result<RunnerAnswer> answer);

// The error text of a run that ended with a non-zero status: trimmed standard error, else trimmed
// standard output.
std::string failed_run_text(const CapturedRun& run);

// The three runners fail only when their token was cancelled; these are then the error's text and kind.
inline constexpr std::string_view kRunCancelledText = "cancelled";

}  // namespace kestrune::tools
