/*
 * Builds listings of what the running MCP servers offer, as typed descriptors and as JSON arrays
 * that also carry the server's name. Prompts and resources are fetched anew on each call: the
 * servers are asked one after another, a converter turns each raw item into a descriptor, and the
 * JSON form is made from those descriptors. Tools come from the manager's snapshot instead, so
 * listing them sends no request from here. A server that fails adds no items, so an empty list can
 * mean a failure as well as nothing to list.
 */
#include "tools/mcp/mcp_listings.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/record_impl.hpp"
#include "tools/mcp/mcp_client.hpp"
#include "tools/mcp/mcp_manager.hpp"
#include "tools/mcp/mcp_tools.hpp"

namespace kestrune::tools {

KESTRUNE_RECORD_FIELDS(McpPromptArgument, name, (title, "title", core::json::kSkipNone),
                       (description, "description", core::json::kSkipNone),
                       (required, "required", core::json::kSkipNone))
KESTRUNE_RECORD_FIELDS(McpPromptDescriptor, server_id, name, (title, "title", core::json::kSkipNone),
                       (description, "description", core::json::kSkipNone), arguments)
KESTRUNE_RECORD_FIELDS(McpResourceDescriptor, server_id, uri, name, (title, "title", core::json::kSkipNone),
                       (description, "description", core::json::kSkipNone),
                       (mime_type, "mime_type", core::json::kSkipNone), (size, "size", core::json::kSkipNone))

namespace mcp_listings_detail {

constexpr std::string_view kLogTarget = "kestrune_desktop_lib::commands";

// Reads leniently: an item that is not an object still gives an argument, with an empty name, so
// the list keeps its length and order.
McpPromptArgument prompt_argument(const nlohmann::json& item) {
    McpPromptArgument out;
    if (!item.is_object()) return out;
    out.name = core::json::string_member(item, "name").value_or("");
    out.title = core::json::string_member(item, "title");
    out.description = core::json::string_member(item, "description");
    // The type is tested first because get<bool> throws on a non-boolean. A value such as the
    // string "true" leaves the field as it was.
    if (auto it = item.find("required"); it != item.end() && it->is_boolean()) out.required = it->get<bool>();
    return out;
}

// Passed to list_from_running as its converter, so the signature must match the function pointer
// there.
McpPromptDescriptor prompt_of(const nlohmann::json& item, const std::string& server_id) {
    McpPromptDescriptor out;
    // Set before the object check, so that even a malformed item names its server; listing_json
    // looks the name up by this id.
    out.server_id = server_id;
    if (!item.is_object()) return out;
    out.name = core::json::string_member(item, "name").value_or("");
    out.title = core::json::string_member(item, "title");
    out.description = core::json::string_member(item, "description");
    // Without the array check, an object here would be iterated too, each of its values becoming
    // an argument.
    if (auto it = item.find("arguments"); it != item.end() && it->is_array())
        for (const auto& argument : *it) out.arguments.push_back(prompt_argument(argument));
    return out;
}

McpResourceDescriptor resource_of(const nlohmann::json& item, const std::string& server_id) {
    McpResourceDescriptor out;
    out.server_id = server_id;
    if (!item.is_object()) return out;
    out.uri = core::json::string_member(item, "uri").value_or("");
    out.name = core::json::string_member(item, "name").value_or("");
    out.title = core::json::string_member(item, "title");
    out.description = core::json::string_member(item, "description");
    // Servers send this member in camel case; the record above writes it as "mime_type".
    out.mime_type = core::json::string_member(item, "mimeType");
    out.size = core::json::count_member(item, "size");
    return out;
}

// Asks every running server in turn for its whole list (`method`, items under `key`); one
// failure or time-out is one warning naming the server, and the server adds nothing.
template <class Descriptor>
std::vector<Descriptor> list_from_running(const McpClientManager& manager, std::string_view method,
                                          std::string_view key, std::string_view failed_log,
                                          Descriptor (*convert)(const nlohmann::json&, const std::string&),
                                          const core::CancellationToken& cancel) {
    std::vector<Descriptor> out;
    // The snapshot's handles keep each client alive for its turn, even when it is stopped meanwhile.
    for (const auto& [id, handle] : manager.running_snapshot()) {
        // A handle of another type casts to null and becomes a failed result below, so it takes
        // the same warning path as a failed request.
        auto client = std::dynamic_pointer_cast<McpClient>(handle);
        // Limit and deadline are worked out inside the loop, for one server at a time. The waits
        // therefore add up: two servers that both time out cost the sum of their limits.
        const auto limit = manager.call_limit(id);
        core::Result<std::vector<nlohmann::json>> items =
            client ? client->list_all(method, key, mcp_deadline_after(limit), cancel)
                   : core::Result<std::vector<nlohmann::json>>(core::fail("not an MCP client"));
        if (!items) {
            core::log::warn(kLogTarget, failed_log, {{"server", id}});
            continue;
        }
        for (const auto& item : *items) out.push_back(convert(item, id));
    }
    return out;
}

// Falls back to the id when the manager has no configuration for it, so a listing still has
// something to show.
std::string server_name(const McpClientManager& manager, const std::string& server_id) {
    auto config = manager.get_config(server_id);
    return config ? config->name : server_id;
}

template <class Descriptor>
nlohmann::json listing_json(const McpClientManager& manager, const std::vector<Descriptor>& descriptors) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& d : descriptors) {
        // Converted to plain JSON, whose object keys are kept sorted, so the record's field order
        // does not survive and "server_name" lands by alphabet, not last.
        nlohmann::json element = core::json::to_plain_value(core::json::to_ordered(d));
        element["server_name"] = server_name(manager, d.server_id);
        out.push_back(std::move(element));
    }
    return out;
}

}  // namespace mcp_listings_detail

std::vector<McpToolDescriptor> McpClientManager::list_tools() const {
    std::vector<McpToolDescriptor> out;
    // Moving out of the loop variable relies on the snapshot being this call's own copy. The key
    // is dropped; mcp_tools_listing keeps it.
    for (auto& [key, descriptor] : tools_snapshot()) out.push_back(std::move(descriptor));
    return out;
}

std::vector<McpPromptDescriptor> McpClientManager::list_prompts(const core::CancellationToken& cancel) const {
    return mcp_listings_detail::list_from_running<McpPromptDescriptor>(
        *this, "prompts/list", "prompts", kMcpPromptsListFailedLog, &mcp_listings_detail::prompt_of, cancel);
}

std::vector<McpResourceDescriptor> McpClientManager::list_resources(const core::CancellationToken& cancel) const {
    return mcp_listings_detail::list_from_running<McpResourceDescriptor>(
        *this, "resources/list", "resources", kMcpResourcesListFailedLog, &mcp_listings_detail::resource_of, cancel);
}

nlohmann::json mcp_tools_listing(const McpClientManager& manager) {
    nlohmann::json out = nlohmann::json::array();
    // "tool_key" is the name turns, approvals and the tool whitelist know the tool by.
    for (const auto& [key, d] : manager.tools_snapshot()) {
        const std::string server = mcp_listings_detail::server_name(manager, d.server_id);
        // The schema is dereferenced, so a descriptor in the snapshot must have one. For a server
        // named "files" and a tool named "read", "display_name" is "files / read".
        nlohmann::json element = {{"name", d.name},
                                  {"tool_key", key},
                                  {"description", d.description},
                                  {"input_schema", *d.input_schema},
                                  {"server_id", d.server_id},
                                  {"server_name", server},
                                  {"display_name", server + " / " + d.name}};
        out.push_back(std::move(element));
    }
    return out;
}

// Waits for the servers' answers before the first name is looked up, so the names are those
// configured after the fetch.
nlohmann::json mcp_prompts_listing(const McpClientManager& manager, const core::CancellationToken& cancel) {
    return mcp_listings_detail::listing_json(manager, manager.list_prompts(cancel));
}

nlohmann::json mcp_resources_listing(const McpClientManager& manager, const core::CancellationToken& cancel) {
    return mcp_listings_detail::listing_json(manager, manager.list_resources(cancel));
}

}  // namespace kestrune::tools
