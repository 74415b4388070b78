// The registry names of MCP tools: sanitising, the readable form and the server-wide pattern.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tools/mcp/mcp_names.hpp"

namespace kestrune::tools {
namespace {

TEST(McpNamesTest, SanitizeServerName) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {" My Server ", "My-Server"},
        {"files.read", "files-read"},
        {"git_status", "git_status"},
        {"\xC3\x84rger 2", "-rger-2"},                 // Ä: two bytes, one "-"
        {"\xF0\x9F\x98\x80x", "-x"},                   // an emoji: four bytes, one "-"
        {"\xE3\x80\x80name\xC2\xA0", "name"},          // ideographic space and no-break space trimmed
        {"a\xE2\x80\x83" "b", "a-b"},                 // inner em space replaced, not trimmed
        {"   ", "unnamed"},
        {"", "unnamed"},
        {"\xE2\x80\xA8", "unnamed"},                   // line separator only
        {"A-z_09", "A-z_09"},
        {"a__b", "a__b"},
        {"\xFF", "-"},                                 // an invalid byte is one character
    };
    for (const auto& [given, expected] : cases) {
        SCOPED_TRACE(given);
        EXPECT_EQ(sanitize_mcp_server_name(given), expected);
    }
    EXPECT_EQ(mcp_tool_key("  ", "read file"), "mcp__unnamed__read-file");
}

TEST(McpNamesTest, DisplayNameAndServerWildcard) {
    struct Case {
        std::string name;
        std::optional<std::string> display;
        std::optional<std::string> wildcard;
    };
    const std::vector<Case> cases{
        {"mcp__files__read", "files / read", "mcp__files__*"},
        {"mcp__files__", "files / ?", std::nullopt},
        {"mcp__files", "? / files", std::nullopt},
        {"mcp____read", "? / __read", std::nullopt},
        {"mcp__", "? / ", std::nullopt},
        {"mcp__files__*", "files / *", std::nullopt},
        {"mcp__my__srv__t", "my / srv__t", "mcp__my__*"},
        {"mcp__github__create_issue", "github / create_issue", "mcp__github__*"},
        {"file.read", std::nullopt, std::nullopt},
        {"MCP__files__read", std::nullopt, std::nullopt},
        {"mcp_", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mcp_tool_display_name(c.name), c.display);
        EXPECT_EQ(mcp_server_wildcard(c.name), c.wildcard);
    }
}

}  // namespace
}  // namespace kestrune::tools
