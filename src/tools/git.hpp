// The git tools: git.status, git.diff and git.checkpoint. They run the external git program in
// the repository that holds the workspace and never read repository files themselves.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "tools/tool.hpp"

namespace kestrune::tools {

ToolPtr make_git_status_tool();
ToolPtr make_git_diff_tool();
ToolPtr make_git_checkpoint_tool();

inline constexpr std::chrono::milliseconds kGitTimeout{60000};

// The nearest folder, walking up the path's text from `start`, that holds a ".git" entry (folder
// or file). A relative start is only shortened through its own components.
std::optional<std::filesystem::path> find_git_root(const std::filesystem::path& start);

struct GitRun {
    int exit_code = 0;
    std::string stdout;  // decoded, invalid UTF-8 replaced
    std::string stderr;
};

// Runs `git args...` in `dir` (argv, no shell; GIT_TERMINAL_PROMPT=0; stdin closed) under the
// 60 s limit. A git that cannot start fails with "error: …"; a time-out with
// "git timed out after 60000ms".
core::Result<GitRun> run_git(const std::filesystem::path& dir, const std::vector<std::string>& args);

// Splits at "\n", dropping a "\r" before it; no element for the empty rest after a final "\n".
std::vector<std::string> split_output_lines(std::string_view text);

}  // namespace kestrune::tools
