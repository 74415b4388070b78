// Environment references in MCP server settings: "${NAME}" and "${NAME:-default}".
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrune::tools {

// Replaces every reference in one left-to-right pass (a replacement is not scanned again): a set
// variable whose value is valid UTF-8 wins, also when empty; else the default after ":-"; else the
// reference stays as written. A default ends at the first "}".
std::string expand_env_vars(std::string_view text);

// The names of the variables the text refers to, in order of first appearance, each once.
std::vector<std::string> env_var_references(std::string_view text);

}  // namespace kestrune::tools
