// shell.exec: runs one command line through /bin/sh -c in a workspace folder, with a time limit
// that ends the whole process group, and returns the exit code and the (capped) output.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "tools/tool.hpp"

namespace kestrune::tools {

ToolPtr make_shell_exec_tool();

inline constexpr std::size_t kShellOutputMaxBytes = 50000;
inline constexpr std::uint64_t kShellDefaultTimeoutMs = 30000;

// Refused command patterns, tested in this order as case-sensitive substrings.
inline constexpr std::array<std::string_view, 8> kShellDeniedPatterns = {
    "rm -rf /", "rm -rf ~", "rm -rf /*", ":(){ :|:& };:", "mkfs", "dd if=/dev/zero of=", "> /dev/sda",
    "chmod -R 777 /"};

// Replaces invalid UTF-8 and cuts text over 50000 bytes at a character boundary, followed by
// "... (truncated)".
std::string shell_output_text(std::string_view raw);

}  // namespace kestrune::tools
