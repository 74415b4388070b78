/*
 * Finds "${NAME}" and "${NAME:-default}" with one shared pattern, used both to fill in values from
 * the process environment and to list the names without reading any value.
 */
#include "tools/mcp/mcp_env.hpp"

#include <algorithm>
#include <cstdlib>

#include "core/regex.hpp"
#include "core/unicode.hpp"

namespace kestrune::tools {
namespace mcp_env_detail {

const core::regex::Regex& env_var_pattern() {
    // Compiled once; a fixed pattern that always compiles.
    static const core::regex::Regex pattern =
        *core::regex::Regex::compile(R"(\$\{([A-Za-z_][A-Za-z0-9_]*)(?::-([^}]*))?\})");
    return pattern;
}

}  // namespace mcp_env_detail

std::string expand_env_vars(std::string_view text) {
    if (text.find("${") == std::string_view::npos) return std::string(text);
    std::string out;
    out.reserve(text.size());
    // End of the last match, so the plain text between matches is carried over: "a${X}b" with X
    // set to 1 appends "a", then "1", and the tail "b" after the loop.
    std::size_t copied = 0;
    for (const auto& match : mcp_env_detail::env_var_pattern().find_all(text)) {
        out.append(text.substr(copied, match.start - copied));
        copied = match.end;
        const std::string& name = *match.groups[1];
        const char* value = std::getenv(name.c_str());
        if (value != nullptr && core::unicode::is_valid_utf8(value)) {
            out.append(value);
        } else if (match.groups[2]) {
            // Reached by a variable that is not set and by one whose value is not valid UTF-8.
            out.append(*match.groups[2]);
        } else {
            out.append(text.substr(match.start, match.end - match.start));
        }
    }
    out.append(text.substr(copied));
    return out;
}

std::vector<std::string> env_var_references(std::string_view text) {
    std::vector<std::string> out;
    if (text.find("${") == std::string_view::npos) return out;
    for (const auto& match : mcp_env_detail::env_var_pattern().find_all(text)) {
        const std::string& name = *match.groups[1];
        if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
    }
    return out;
}

}  // namespace kestrune::tools
