// file.search: finds files and folders by a glob-like name pattern below a workspace folder.
#pragma once

#include <string>
#include <string_view>

#include "tools/tool.hpp"

namespace kestrune::tools {

ToolPtr make_file_search_tool();

inline constexpr std::size_t kFileSearchMaxMatches = 200;
// Folders down to this many levels below the search root are entered.
inline constexpr int kFileSearchMaxDepth = 10;

// The regular expression for a name pattern: "*" any run, "?" one character, the rest literal;
// anchored at both ends.
std::string glob_to_regex(std::string_view pattern);

}  // namespace kestrune::tools
