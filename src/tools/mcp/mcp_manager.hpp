// McpClientManager: the in-memory registry of the MCP side. Three maps, each behind its own
// mutex: the known server configurations, the tool descriptors of connected servers (keyed by the
// name agent turns use), and the live connections. A lock is held for one map operation or copy
// only, never two at once and never across store, process or network work; copies of the manager
// share the maps.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/cancel.hpp"
#include "core/result.hpp"
#include "provider/json_box.hpp"
#include "tools/mcp/mcp_config.hpp"

namespace kestrune::db {
class Pool;
struct McpServerRecord;
}

namespace kestrune::tools {

// A tool offered by a connected server: its own name as the server lists it, its description
// ("" when it gives none), its input schema and the id of the server.
struct McpToolDescriptor {
    std::string name;
    std::string description;
    provider::JsonBox input_schema;
    std::string server_id;

    bool operator==(const McpToolDescriptor&) const = default;
};

// One argument of a prompt a running server offers.
struct McpPromptArgument {
    std::string name;
    std::optional<std::string> title;
    std::optional<std::string> description;
    std::optional<bool> required;

    bool operator==(const McpPromptArgument&) const = default;
};
KESTRUNE_RECORD(McpPromptArgument)

// One prompt of a running server, as listed; members a server adds beyond these are dropped.
struct McpPromptDescriptor {
    std::string server_id;
    std::string name;
    std::optional<std::string> title;
    std::optional<std::string> description;
    std::vector<McpPromptArgument> arguments;

    bool operator==(const McpPromptDescriptor&) const = default;
};
KESTRUNE_RECORD(McpPromptDescriptor)

// One resource of a running server, as listed.
struct McpResourceDescriptor {
    std::string server_id;
    std::string uri;
    std::string name;
    std::optional<std::string> title;
    std::optional<std::string> description;
    std::optional<std::string> mime_type;
    std::optional<uint64_t> size;

    bool operator==(const McpResourceDescriptor&) const = default;
};
KESTRUNE_RECORD(McpResourceDescriptor)

// One initialised connection to a server. Holders share it through McpHandle; the connection
// ends when the last handle goes, and that end is bounded (a child that ignores the end of its
// input is ended by signals), so releasing a handle never hangs.
class McpConnection {
public:
    virtual ~McpConnection() = default;
};
using McpHandle = std::shared_ptr<McpConnection>;

class McpClientManager {
public:
    McpClientManager();

    // Stores the configuration under its id, replacing any earlier one; a running connection
    // keeps the settings it was started with.
    void upsert_config(McpServerConfig config);
    std::optional<McpServerConfig> get_config(std::string_view id) const;
    // The limit of one call to the server (mcp_call_limit of its configuration), read under the
    // lock without copying the configuration.
    std::chrono::milliseconds call_limit(std::string_view id) const;
    // Forgets the configuration of the id; false when there was none.
    bool remove_config(std::string_view id);

    // A clone of the handle of a running server, or null (the server is not started).
    McpHandle running_handle(std::string_view id) const;
    bool is_running(std::string_view id) const;
    // The ids of the running servers, in byte order.
    std::vector<std::string> running_ids() const;
    // Every running server with a clone of its handle, in no particular order.
    std::vector<std::pair<std::string, McpHandle>> running_snapshot() const;

    // Takes the server out of `running` and releases the manager's handle: when it was the last
    // one the connection ends here (bounded), otherwise it ends with its last holder. Then drops
    // the server's descriptors from `tools`, whether or not it was running.
    void stop(std::string_view id);
    // Stops every running server (application exit).
    void stop_all();

    // Held for the whole of one start of the server: two starts of one server (start-up's connect
    // and the user's) run one after the other, so no server ever runs twice and the one entered
    // last is the one left running.
    [[nodiscard]] std::unique_lock<std::mutex> start_lock(std::string_view id);

    // Replaces the descriptors of the server by `descriptors`, each under mcp_tool_key(server
    // name, tool name); a key another server uses is taken over.
    void replace_tools(std::string_view server_id, std::string_view server_name,
                       const std::vector<McpToolDescriptor>& descriptors);
    // Enters the handle under the id; a handle stored there meanwhile is released (outside the lock).
    void put_running(const std::string& id, McpHandle handle);
    // Every (tool key, descriptor) pair, in key order.
    std::vector<std::pair<std::string, McpToolDescriptor>> tools_snapshot() const;
    // A copy of every descriptor of `tools`; asks no server.
    std::vector<McpToolDescriptor> list_tools() const;
    // The whole prompt (resource) list of every running server, asked one server after another,
    // each within mcp_call_limit of its configuration for all its pages. A server that fails or
    // runs out of time is logged ("MCP prompts/list failed", "MCP resources/list failed" with its
    // id) and left out; no lock is held while a server is asked.
    std::vector<McpPromptDescriptor> list_prompts(const core::CancellationToken& cancel = {}) const;
    std::vector<McpResourceDescriptor> list_resources(const core::CancellationToken& cancel = {}) const;

    // Calls a tool of a running server ("tools/call") under the server's limit (mcp_call_limit)
    // with the arguments as mcp_call_arguments gives them, and gives the result object as the
    // server sent it. Failures: "server not started", "tools/call timed out after {}ms",
    // "tools/call failed: {}" (a cancelled call too). The call holds its own handle, so a stop
    // meanwhile does not cut it short, and a failure leaves the connection alone.
    core::Result<nlohmann::json> call_tool(std::string_view server_id, std::string_view tool_name,
                                           const nlohmann::json& arguments,
                                           const core::CancellationToken& cancel = {}) const;
    // The same call for a caller that must not wait: `done` gets the result or the failure once,
    // from whichever thread settles the call (see McpClient::request_async), or at once on this
    // thread when the server is not running.
    using McpCallDone = std::function<void(core::Result<nlohmann::json>)>;
    void call_tool_async(std::string_view server_id, std::string_view tool_name, const nlohmann::json& arguments,
                         const core::CancellationToken& cancel, McpCallDone done) const;

private:
    struct Maps;
    std::shared_ptr<Maps> maps_;
};

// Reads every stored server (by name, letter case ignored) and stores each configuration in the
// manager, returning the rows as read. A failed read leaves the manager as it was; configurations
// whose rows are gone stay.
core::Result<std::vector<db::McpServerRecord>> reload_mcp_configs(db::Pool& pool, McpClientManager& manager);

}  // namespace kestrune::tools
