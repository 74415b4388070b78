#include "tools/mcp/mcp_config.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <limits>

#include "core/json.hpp"
#include "core/record_impl.hpp"
#include "db/repository/mcp_server.hpp"

namespace kestrune::tools {
namespace mcp_config_detail {

// A stored JSON text that must be an object of strings; anything else (one member included)
// gives an empty map.
std::map<std::string, std::string> read_string_map(const std::optional<std::string>& text) {
    std::map<std::string, std::string> out;
    if (!text) return out;
    auto value = core::json::parse(*text);
    if (!value || !value->is_object()) return out;
    for (const auto& [key, member] : value->items()) {
        if (!member.is_string()) return {};
        out.emplace(key, member.get<std::string>());
    }
    return out;
}

std::vector<std::string> read_string_list(const std::optional<std::string>& text) {
    std::vector<std::string> out;
    if (!text) return out;
    auto value = core::json::parse(*text);
    if (!value || !value->is_array()) return out;
    for (const auto& item : *value) {
        if (!item.is_string()) return {};
        out.push_back(item.get<std::string>());
    }
    return out;
}

std::string write_string_map(const std::map<std::string, std::string>& map) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [key, value] : map) out[key] = value;
    return core::json::dump(out);
}

}  // namespace mcp_config_detail

core::Status kestrune_json_decode(core::json::Node node, McpTransport& out) {
    if (!node.is_object()) return core::fail(node.fail_type("struct McpTransport"));
    bool seen = false;
    for (const auto& member : node.members()) {
        if (member.key != "kind") continue;  // other members are ignored
        if (seen) return core::fail(node.fail_after_key(member.index, core::json::duplicate_field("kind")));
        seen = true;
        std::size_t index = 0;
        auto st = core::json::decode_variant_index(member.value, core::enum_text_list<McpTransport>(), index);
        if (!st) return core::fail(node.settle_member(member.index, std::move(st).error()));
        out = static_cast<McpTransport>(index);
    }
    if (!seen) return core::fail(node.fail_at_close(core::json::missing_field("kind")));
    return core::ok();
}

void kestrune_json_encode(McpTransport value, core::json::Ordered& out) {
    out = core::json::Ordered::object();
    out["kind"] = std::string(as_str(value));
}

const core::json::TypeShape& kestrune_json_shape(const McpTransport*) {
    // The enumeration's texts, under a name of their own beside the object's.
    static const core::json::TypeShape kind{core::json::TypeShape::Kind::one_of, nullptr, nullptr, "McpTransportKind",
                                            core::enum_text_list<McpTransport>()};
    static const core::json::RecordTypeShape shape(
        core::json::RecordShape{"McpTransport", {core::json::FieldShape{"kind", &kind, 0}}});
    return shape.type();
}

KESTRUNE_RECORD_FIELDS(McpServerConfig, id, name, transport, command, (args, "args", core::json::kDefault),
                       (env, "env", core::json::kDefault), url, (headers, "headers", core::json::kDefault),
                       (enabled, "enabled", core::json::kDefault), (timeout_ms, "timeout_ms", core::json::kDefault))

nlohmann::json mcp_config_to_json(const McpServerConfig& config) {
    return core::json::to_plain_value(core::json::to_ordered(config));
}

core::Status check_mcp_config_limits(const McpServerConfig& config) {
    using L = McpConfigLimits;
    auto too_long = [](std::string_view what, std::size_t limit) {
        return core::fail(fmt::format("The MCP server {} is longer than {} bytes.", what, limit));
    };
    auto too_many = [](std::string_view what, std::size_t limit) {
        return core::fail(fmt::format("An MCP server may have at most {} {}.", limit, what));
    };
    if (config.id.size() > L::kIdBytes) return too_long("id", L::kIdBytes);
    if (config.name.size() > L::kNameBytes) return too_long("name", L::kNameBytes);
    if (config.command && config.command->size() > L::kCommandBytes) return too_long("command", L::kCommandBytes);
    if (config.cwd && config.cwd->size() > L::kCommandBytes) return too_long("folder", L::kCommandBytes);
    if (config.url && config.url->size() > L::kUrlBytes) return too_long("URL", L::kUrlBytes);
    if (config.args.size() > L::kArgCount) return too_many("arguments", L::kArgCount);
    for (const auto& arg : config.args)
        if (arg.size() > L::kArgBytes) return too_long("argument", L::kArgBytes);
    if (config.env.size() > L::kEnvCount) return too_many("environment variables", L::kEnvCount);
    for (const auto& [key, value] : config.env) {
        if (key.size() > L::kKeyBytes) return too_long("environment variable name", L::kKeyBytes);
        if (value.size() > L::kValueBytes) return too_long("environment variable value", L::kValueBytes);
    }
    if (config.headers.size() > L::kHeaderCount) return too_many("headers", L::kHeaderCount);
    for (const auto& [key, value] : config.headers) {
        if (key.size() > L::kKeyBytes) return too_long("header name", L::kKeyBytes);
        if (value.size() > L::kValueBytes) return too_long("header value", L::kValueBytes);
    }
    return core::ok();
}

std::string mcp_timeout_too_large_text(uint64_t timeout_ms) {
    return fmt::format("timeout_ms {} does not fit the store: at most {}", timeout_ms,
                       std::numeric_limits<int64_t>::max());
}

core::Result<db::McpServerRecord> mcp_record_from_config(const McpServerConfig& config) {
    if (config.timeout_ms > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return core::fail(mcp_timeout_too_large_text(config.timeout_ms));
    db::McpServerRecord out;
    out.id = config.id;
    out.name = config.name;
    out.transport = std::string(as_str(config.transport));
    out.command = config.command;
    out.args_json = core::json::dump(nlohmann::json(config.args));
    out.env_json = mcp_config_detail::write_string_map(config.env);
    out.url = config.url;
    if (!config.headers.empty()) out.headers_json = mcp_config_detail::write_string_map(config.headers);
    out.enabled = config.enabled;
    out.confirm_required = config.confirm_required;
    out.timeout_ms = static_cast<int64_t>(config.timeout_ms);
    out.source_file = config.source_file;
    out.cwd = config.cwd;
    out.created_at_ms = 0;
    out.updated_at_ms = 0;
    return out;
}

McpServerConfig mcp_config_from_record(const db::McpServerRecord& record) {
    McpServerConfig out;
    out.id = record.id;
    out.name = record.name;
    out.transport = parse_mcp_transport(record.transport).value_or(McpTransport::Stdio);
    out.command = record.command;
    out.args = mcp_config_detail::read_string_list(record.args_json);
    out.env = mcp_config_detail::read_string_map(record.env_json);
    out.url = record.url;
    out.headers = mcp_config_detail::read_string_map(record.headers_json);
    out.enabled = record.enabled;
    out.confirm_required = record.confirm_required;
    out.source_file = record.source_file;
    out.cwd = record.cwd;
    out.timeout_ms =
        record.timeout_ms && *record.timeout_ms > 0 ? static_cast<uint64_t>(*record.timeout_ms) : kDefaultMcpTimeoutMs;
    return out;
}

}  // namespace kestrune::tools
