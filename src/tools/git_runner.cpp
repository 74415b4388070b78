#include "tools/git_runner.hpp"

#include <fmt/format.h>

#include <chrono>
#include <thread>
#include <vector>

#include "core/failure.hpp"
#include "core/unicode.hpp"
#include "platform/process.hpp"
#include "tools/path_sandbox.hpp"

namespace kestrune::tools {

namespace fs = std::filesystem;

std::optional<fs::path> find_git_root(const fs::path& start, const std::optional<fs::path>& ceiling) {
    fs::path current = start;
    if (ceiling && !is_within_folder(current, *ceiling)) return std::nullopt;
    for (;;) {
        std::error_code ec;
        (void)fs::status(current / ".git", ec);
        if (!ec) return current;
        if (!current.has_relative_path()) return std::nullopt;  // a bare root or an empty path
        if (ceiling && current.lexically_relative(*ceiling) == ".") return std::nullopt;
        fs::path parent = current.parent_path();
        if (parent == current) return std::nullopt;
        current = parent;
    }
}

std::unexpected<core::Error> not_a_repository() {
    return core::fail(std::string(kNotAGitRepositoryText), core::failure<core::FailureCode::git_not_a_repository>());
}

core::Result<fs::path> require_git_root(const WorkspaceRoot& workspace, const std::optional<fs::path>& start) {
    fs::path from = workspace.path();
    if (start) {
        std::error_code ec;
        // Judged where it really lies: a link inside the workspace may lead out of it.
        fs::path real = fs::weakly_canonical(start->is_absolute() ? *start : workspace.path() / *start, ec);
        if (ec) return not_a_repository();
        if (!fs::is_directory(real, ec)) real = real.parent_path();
        from = std::move(real);
    }
    auto root = find_git_root(from, workspace.path());
    if (!root) return not_a_repository();
    return *root;
}

core::Result<void> check_revision(std::string_view revision) {
    if (revision.starts_with('-')) return core::fail(fmt::format("invalid revision: {}", revision));
    return {};
}

core::Result<void> check_branch_name(std::string_view name) {
    if (name.starts_with('-')) return core::fail(fmt::format("invalid branch name: {}", name));
    return {};
}

std::vector<std::string> with_paths(std::vector<std::string> args, const std::vector<std::string>& paths) {
    args.emplace_back("--");
    args.insert(args.end(), paths.begin(), paths.end());
    return args;
}

namespace {

// What a run that its token ended answers.
core::Error run_cancelled() {
    return core::Error(std::string(kRunCancelledText)).with_kind("cancelled");
}

}  // namespace

core::Result<CapturedRun> run_captured(std::string_view program, const fs::path& dir,
                                       const std::vector<std::string>& args,
                                       const std::map<std::string, std::string>& env, const RunLimits& limits) {
    platform::process::Spec spec;
    spec.program = std::string(program);
    spec.args = args;
    if (!dir.empty()) spec.cwd = dir.string();
    spec.env = env;
    spec.stdin_mode = platform::process::Stdio::null;
    spec.new_session = true;
    spec.timeout = limits.timeout;
    spec.cancel = limits.cancel;
    auto output = TRY(platform::process::run(spec));
    if (output.cancelled) return core::fail(run_cancelled());
    if (output.timed_out)
        return core::fail(core::Error(platform::process::timed_out_text(*limits.timeout)).with_kind("timeout"));
    return CapturedRun{output.exit_code, core::unicode::repair_utf8(output.stdout),
                       core::unicode::repair_utf8(output.stderr)};
}

std::string failed_run_text(const CapturedRun& run) {
    std::string_view error = core::unicode::trim_unicode(run.stderr);
    if (error.empty()) error = core::unicode::trim_unicode(run.stdout);
    return std::string(error);
}

namespace {

// No terminal prompt, and no optional locks: a status never writes the index, so it never holds the
// index's lock for that opportunistic refresh.
const std::map<std::string, std::string>& git_environment() {
    static const std::map<std::string, std::string> env{{"GIT_TERMINAL_PROMPT", "0"}, {"GIT_OPTIONAL_LOCKS", "0"}};
    return env;
}

// git's own words when another git holds the index: "Unable to create '…/index.lock': File exists."
bool index_was_locked(const CapturedRun& run) {
    return run.exit_code != 0 && run.stderr.find("index.lock': File exists") != std::string::npos;
}

}  // namespace

core::Result<CapturedRun> run_git_captured(const fs::path& dir, const std::vector<std::string>& args,
                                           const RunLimits& limits) {
    const auto until = std::chrono::steady_clock::now() + kIndexLockWait;
    for (;;) {
        auto run = run_captured("git", dir, args, git_environment(), limits);
        if (!run || !index_was_locked(*run) || std::chrono::steady_clock::now() >= until) return run;
        if (!limits.cancel) {
            std::this_thread::sleep_for(kIndexLockStep);
        } else if (limits.cancel->sleep_for(kIndexLockStep)) {
            return core::fail(run_cancelled());
        }
    }
}

namespace git_runner_detail {

const std::map<std::string, std::string>& gh_env() {
    static const std::map<std::string, std::string> env{{"GH_PROMPT_DISABLED", "1"}, {"GH_NO_UPDATE_NOTIFIER", "1"}};
    return env;
}

// A runner's run (no time limit, the command's token) as the runners read it: a start failure is
// an answer (not ok, no exit status); only a cancel is an error.
core::Result<std::optional<CapturedRun>> runner_outcome(core::Result<CapturedRun> run, RunnerAnswer& answer) {
    if (run) return std::optional<CapturedRun>(std::move(*run));
    if (run.error().kind() == "cancelled") return std::unexpected(std::move(run).error());
    answer.ok = false;
    answer.start_error = run.error().full_text();
    return std::optional<CapturedRun>();
}

// The checked rule shared by git and gh: a non-zero status is an error with the trimmed error text.
RunnerAnswer checked_answer(const CapturedRun& run, bool keep_warnings) {
    RunnerAnswer answer;
    answer.exit_code = run.exit_code;
    if (run.exit_code != 0) {
        answer.ok = false;
        answer.text = failed_run_text(run);
        return answer;
    }
    answer.text = run.stdout;
    if (keep_warnings && !core::unicode::is_blank(run.stderr)) {
        if (!answer.text.empty() && answer.text.back() != '\n') answer.text += '\n';
        answer.text += run.stderr;
    }
    return answer;
}

core::Result<RunnerAnswer> checked_run(std::string_view program, core::Result<CapturedRun> started,
                                       bool keep_warnings) {
    RunnerAnswer answer;
    auto run = TRY(runner_outcome(std::move(started), answer));
    if (!run) {
        answer.text = fmt::format("failed to run {}: {}", program, answer.start_error);
        return answer;
    }
    return checked_answer(*run, keep_warnings);
}

}  // namespace git_runner_detail

core::Result<RunnerAnswer> run_git(const fs::path& dir, const std::vector<std::string>& args,
                                   const core::CancellationToken& cancel) {
    RunnerAnswer answer;
    auto run =
        TRY(git_runner_detail::runner_outcome(run_git_captured(dir, args, RunLimits{std::nullopt, cancel}), answer));
    // The plain runner never fails: a git that cannot start is answered as text too.
    answer.ok = true;
    if (!run) {
        answer.text = fmt::format("error: {}", answer.start_error);
        return answer;
    }
    answer.exit_code = run->exit_code;
    answer.text = run->stdout.empty() ? std::move(run->stderr) : std::move(run->stdout);
    return answer;
}

core::Result<RunnerAnswer> run_git_checked(const fs::path& dir, const std::vector<std::string>& args,
                                           const core::CancellationToken& cancel) {
    return git_runner_detail::checked_run("git", run_git_captured(dir, args, RunLimits{std::nullopt, cancel}), true);
}

namespace {

// Why a push, a pull, a commit or a checkout did not go through, which git says only in its own
// words: they are read here, once, into the failure the page tells in its language. The first
// row that matches decides; its words are git's, as it writes them.
std::optional<core::Failure> git_failure(std::string_view text) {
    using C = core::FailureCode;
    struct Row {
        std::vector<std::string_view> words;
        core::Failure failure;
    };
    const Row rows[] = {
        {{"No configured push destination", "has no upstream branch", "no tracking information",
          "does not appear to be a git repository"},
         core::failure<C::git_no_remote>()},
        {{"[rejected]", "non-fast-forward", "(fetch first)"}, core::failure<C::git_rejected>()},
        {{"Authentication failed", "could not read Username", "Permission denied (publickey)"},
         core::failure<C::git_auth_failed>()},
        {{"Could not resolve host", "Failed to connect to", "unable to access"}, core::failure<C::git_unreachable>()},
        {{"nothing to commit", "no changes added to commit"}, core::failure<C::git_nothing_to_commit>()},
        {{"Please tell me who you are", "unable to auto-detect email address"}, core::failure<C::git_no_identity>()},
        {{"CONFLICT", "Merge conflict", "unmerged files", "not possible because you have unmerged"},
         core::failure<C::git_conflict>()},
        {{"would be overwritten by checkout", "would be overwritten by merge"}, core::failure<C::git_local_changes>()},
    };
    for (const Row& row : rows) {
        for (std::string_view words : row.words) {
            if (text.find(words) != std::string_view::npos) return row.failure;
        }
    }
    return std::nullopt;
}

}  // namespace

core::Result<std::string> checked_text(core::Result<RunnerAnswer> answer) {
    if (!answer) return std::unexpected(std::move(answer).error());
    if (!answer->ok) {
        if (auto failure = git_failure(answer->text)) return core::fail(std::move(answer->text), std::move(*failure));
        return core::fail(std::move(answer->text));
    }
    return std::move(answer->text);
}

core::Result<RunnerAnswer> run_gh(const fs::path& dir, const std::vector<std::string>& args,
                                  const core::CancellationToken& cancel) {
    return git_runner_detail::checked_run(
        "gh", run_captured("gh", dir, args, git_runner_detail::gh_env(), RunLimits{std::nullopt, cancel}), false);
}

}  // namespace kestrune::tools
