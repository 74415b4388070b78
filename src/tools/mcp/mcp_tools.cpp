#include "tools/mcp/mcp_tools.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "core/unicode.hpp"
#include "tools/mcp/mcp_client.hpp"
#include "tools/mcp/mcp_connect.hpp"
#include "tools/mcp/mcp_names.hpp"

namespace kestrune::tools {
namespace mcp_tools_detail {

constexpr std::chrono::milliseconds kUnconfiguredLimit{30000};

// The "text" members of the content items, joined by line feeds, gathered until 500 bytes.
std::string flagged_error_text(const nlohmann::json& result) {
    std::string text;
    auto content = result.find("content");
    if (content == result.end() || !content->is_array()) return text;
    for (const auto& item : *content) {
        if (!item.is_object()) continue;
        auto it = item.find("text");
        if (it == item.end() || !it->is_string()) continue;
        if (!text.empty()) text += '\n';
        text += it->get_ref<const std::string&>();
        if (text.size() >= kMcpToolErrorTextBytes) break;
    }
    if (text.size() > kMcpToolErrorTextBytes) {
        text = std::string(core::unicode::truncate_bytes(text, kMcpToolErrorTextBytes)) + "\u2026";
    }
    return text;
}

bool flagged_as_error(const nlohmann::json& result) {
    if (!result.is_object()) return false;
    auto it = result.find("isError");
    if (it == result.end()) it = result.find("is_error");
    return it != result.end() && it->is_boolean() && it->get<bool>();
}

ToolOutput call_failure(std::string error) {
    ToolOutput out;
    out.success = false;
    out.output = nlohmann::json(nullptr);
    out.error = std::move(error);
    return out;
}

}  // namespace mcp_tools_detail

std::chrono::milliseconds mcp_call_limit(const McpServerConfig* config) {
    return config ? mcp_connect_limit(config->timeout_ms) : mcp_tools_detail::kUnconfiguredLimit;
}

std::chrono::milliseconds mcp_call_limit(const std::optional<McpServerConfig>& config) {
    return mcp_call_limit(config ? &*config : nullptr);
}

std::optional<nlohmann::json> mcp_call_arguments(const nlohmann::json& arguments) {
    if (arguments.is_null()) return std::nullopt;
    if (arguments.is_object()) return arguments;
    return nlohmann::json{{"value", arguments}};
}

namespace mcp_tools_detail {

// A call's failure in the words of the command and the tool: its limit, or the client's error
// with the server's configured secrets masked.
core::Error call_error(const McpClientManager& manager, std::string_view server_id, std::chrono::milliseconds limit,
                       const core::Error& error) {
    if (error.kind() == kMcpKindTimeout)
        return core::Error(fmt::format("tools/call timed out after {}ms", limit.count()));
    const auto config = manager.get_config(server_id);
    const std::string text = fmt::format("tools/call failed: {}", error.full_text());
    return core::Error(config ? mcp_known_secrets(*config).mask(text).str() : text);
}

}  // namespace mcp_tools_detail

core::Result<nlohmann::json> McpClientManager::call_tool(std::string_view server_id, std::string_view tool_name,
                                                         const nlohmann::json& arguments,
                                                         const core::CancellationToken& cancel) const {
    // Each look-up takes and releases its own lock; the request runs with none held.
    auto client = std::dynamic_pointer_cast<McpClient>(running_handle(server_id));
    if (!client) return core::fail(std::string(kMcpServerNotStartedText));
    const auto limit = call_limit(server_id);
    auto args = mcp_call_arguments(arguments);
    auto result = client->call_tool(tool_name, args ? std::move(*args) : nlohmann::json(nullptr),
                                    mcp_deadline_after(limit), cancel);
    if (!result) return core::fail(mcp_tools_detail::call_error(*this, server_id, limit, result.error()));
    return std::move(*result);
}

void McpClientManager::call_tool_async(std::string_view server_id, std::string_view tool_name,
                                       const nlohmann::json& arguments, const core::CancellationToken& cancel,
                                       McpCallDone done) const {
    auto client = std::dynamic_pointer_cast<McpClient>(running_handle(server_id));
    if (!client) {
        done(core::fail(std::string(kMcpServerNotStartedText)));
        return;
    }
    const auto limit = call_limit(server_id);
    auto args = mcp_call_arguments(arguments);
    // The handle goes with the call (a stop meanwhile does not cut it short) and is let go once
    // the result is handed on.
    client->call_tool_async(
        tool_name, args ? std::move(*args) : nlohmann::json(nullptr), mcp_deadline_after(limit), cancel,
        [manager = *this, server_id = std::string(server_id), limit, client,
         done = std::move(done)](core::Result<nlohmann::json> result) mutable {
            if (!result) result = core::fail(mcp_tools_detail::call_error(manager, server_id, limit, result.error()));
            done(std::move(result));
        });
}

ToolOutput mcp_tool_output(const nlohmann::json& result, std::string_view tool_name) {
    if (!mcp_tools_detail::flagged_as_error(result)) return ToolOutput::ok(result);
    std::string text = mcp_tools_detail::flagged_error_text(result);
    if (text.empty()) text = fmt::format("MCP tool '{}' reported an error", tool_name);
    ToolOutput out;
    out.success = false;
    out.output = result;
    out.error = std::move(text);
    return out;
}

McpToolAdapter::McpToolAdapter(std::string name, const McpToolDescriptor& descriptor, McpClientManager manager)
    : name_(std::move(name)),
      server_id_(descriptor.server_id),
      tool_name_(descriptor.name),
      input_schema_(*descriptor.input_schema),
      manager_(std::move(manager)) {
    description_ = mcp_tool_display_name(name_).value_or(name_);
    if (!descriptor.description.empty()) description_ += ": " + descriptor.description;
    server_pattern_ = mcp_server_pattern(name_, tool_name_).value_or(std::string());
}

nlohmann::json McpToolAdapter::input_schema() const {
    if (input_schema_.is_object()) return input_schema_;
    return nlohmann::json{{"type", "object"}, {"properties", nlohmann::json::object()}};
}

ToolOutput McpToolAdapter::execute(const nlohmann::json& arguments, const ToolContext& context) const {
    auto result = manager_.call_tool(server_id_, tool_name_, arguments, context.cancel);
    if (!result) return mcp_tools_detail::call_failure(result.error().full_text());
    return mcp_tool_output(*result, tool_name_);
}

void register_mcp_tools(ToolRegistry& registry, const McpClientManager& manager) {
    const auto ids = manager.running_ids();
    if (ids.empty()) return;
    for (const auto& [key, descriptor] : manager.tools_snapshot()) {
        if (!std::binary_search(ids.begin(), ids.end(), descriptor.server_id)) continue;
        registry.register_tool(std::make_shared<McpToolAdapter>(key, descriptor, manager));
    }
}

ToolRegistry run_tool_registry(const McpClientManager& manager) {
    ToolRegistry registry = builtin_tool_registry();
    register_mcp_tools(registry, manager);
    return registry;
}

}  // namespace kestrune::tools
