// The git tools: git.status, git.diff and git.checkpoint. They run the external git program in
// the repository that holds the workspace and never read repository files themselves.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "tools/git_runner.hpp"
#include "tools/tool.hpp"

namespace kestrune::tools {

ToolPtr make_git_status_tool();
ToolPtr make_git_diff_tool();
ToolPtr make_git_checkpoint_tool();

// The agent's git runs end after this long (the commands' runs have no limit).
inline constexpr std::chrono::milliseconds kGitTimeout{60000};

// Splits at "\n", dropping a "\r" before it; no element for the empty rest after a final "\n".
std::vector<std::string> split_output_lines(std::string_view text);
// The same lines as views into `text`.
std::vector<std::string_view> split_output_line_views(std::string_view text);

}  // namespace kestrune::tools
