// The read-only workspace tools: file.list, file.read and file.stat.
#pragma once

#include "tools/tool.hpp"

namespace kestrune::tools {

ToolPtr make_file_list_tool();
ToolPtr make_file_read_tool();
ToolPtr make_file_stat_tool();

// Limits of the reading tools.
inline constexpr std::size_t kFileListBudget = 500;
inline constexpr int kFileListMaxDepth = 5;
inline constexpr std::uint64_t kFileReadMaxBytes = 10485760;

}  // namespace kestrune::tools
