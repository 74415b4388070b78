#include "tools/mcp/mcp_names.hpp"

#include <fmt/format.h>

#include "core/unicode.hpp"

namespace kestrune::tools {
namespace mcp_names_detail {

bool is_kept(char32_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

struct McpNameParts {
    std::string_view server;
    std::string_view tool;
    bool split = false;  // the rest held a "__"
};

McpNameParts split_rest(std::string_view rest) {
    const auto at = rest.find("__");
    if (at == std::string_view::npos) return {rest, {}, false};
    return {rest.substr(0, at), rest.substr(at + 2), true};
}

}  // namespace mcp_names_detail

std::string sanitize_mcp_server_name(std::string_view name) {
    const std::string_view trimmed = core::unicode::trim_unicode(name);
    std::string out;
    out.reserve(trimmed.size());
    std::size_t pos = 0;
    while (pos < trimmed.size()) {
        const char32_t c = core::unicode::decode_next(trimmed, pos);
        out.push_back(mcp_names_detail::is_kept(c) ? static_cast<char>(c) : '-');
    }
    if (out.empty()) return "unnamed";
    return out;
}

std::string mcp_tool_key(std::string_view server_name, std::string_view tool_name) {
    return fmt::format("mcp__{}__{}", sanitize_mcp_server_name(server_name), sanitize_mcp_server_name(tool_name));
}

std::optional<std::string> mcp_server_pattern(std::string_view tool_key, std::string_view tool_name) {
    const std::string suffix = "__" + sanitize_mcp_server_name(tool_name);
    if (tool_key.size() <= kMcpToolPrefix.size() + suffix.size()) return std::nullopt;
    if (!tool_key.starts_with(kMcpToolPrefix) || !tool_key.ends_with(suffix)) return std::nullopt;
    const std::string_view server =
        tool_key.substr(kMcpToolPrefix.size(), tool_key.size() - kMcpToolPrefix.size() - suffix.size());
    return fmt::format("mcp__{}__*", server);
}

std::optional<std::string> mcp_tool_display_name(std::string_view tool_name) {
    if (!tool_name.starts_with(kMcpToolPrefix)) return std::nullopt;
    const std::string_view rest = tool_name.substr(kMcpToolPrefix.size());
    const auto parts = mcp_names_detail::split_rest(rest);
    if (!parts.split || parts.server.empty()) return fmt::format("? / {}", rest);
    return fmt::format("{} / {}", parts.server, parts.tool.empty() ? "?" : parts.tool);
}

std::optional<std::string> mcp_server_wildcard(std::string_view tool_name) {
    if (!tool_name.starts_with(kMcpToolPrefix)) return std::nullopt;
    const auto parts = mcp_names_detail::split_rest(tool_name.substr(kMcpToolPrefix.size()));
    if (!parts.split || parts.server.empty() || parts.tool.empty() || parts.tool == "*") return std::nullopt;
    return fmt::format("mcp__{}__*", parts.server);
}

}  // namespace kestrune::tools
