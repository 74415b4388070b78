// The MCP client: JSON-RPC 2.0 over one transport channel (a child's standard streams or a
// Streamable HTTP endpoint). Any number of calls may be in flight on one connection; answers are
// matched to their callers by id, and every wait ends at the caller's deadline or cancellation,
// or at once when the connection dies. A caller that gives up tells the server with
// "notifications/cancelled"; its late answer is dropped.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_version.hpp"
#include "core/cancel.hpp"
#include "core/result.hpp"
#include "tools/mcp/mcp_manager.hpp"

namespace kestrune::tools {

using McpDeadline = std::chrono::steady_clock::time_point;

// The revision we ask for, and every revision we accept in an answer.
inline constexpr std::string_view kMcpProtocolVersion = "2025-11-25";
bool is_supported_mcp_protocol_version(std::string_view version);

// Error kinds of a request: our own limit passed, the caller cancelled, the connection is gone.
inline constexpr std::string_view kMcpKindTimeout = "timeout";
inline constexpr std::string_view kMcpKindCancelled = "cancelled";
inline constexpr std::string_view kMcpKindClosed = "closed";

// A deadline `limit` from now that saturates instead of overflowing for huge limits.
McpDeadline mcp_deadline_after(std::chrono::milliseconds limit);

// One transport. Received messages go to the sink given to start(); the connection's end (the
// child exited, the stream broke) goes to the closed callback once.
class McpChannel {
public:
    // Takes the message over (a large tool result is handed on, not copied).
    using MessageSink = std::function<void(nlohmann::json message)>;
    using ClosedSink = std::function<void(std::string reason)>;
    // Whether the request being sent has its answer yet (HTTP resumes a stream until it has).
    using Answered = std::function<bool()>;

    virtual ~McpChannel() = default;
    virtual void start(MessageSink on_message, ClosedSink on_closed) = 0;
    // Sends one message. Over HTTP the answer arrives through the sink before this returns; a
    // channel that answers later (stdio) only hands the message on and returns at once.
    virtual core::Status send(const nlohmann::json& message, McpDeadline deadline,
                              const core::CancellationToken& cancel, const Answered& answered) = 0;
    // True when send() never waits (for room, an answer or the network) and answers come later
    // through the sink, read by the channel itself: a caller that must not wait may then send
    // from its own thread.
    virtual bool answers_later() const { return false; }
    // True on the channel's own reader thread (a callback of an answer), where it cannot end
    // itself: its end waits for that thread.
    virtual bool on_own_thread() const { return false; }
    // The revision agreed at initialize (HTTP sends it with every later request).
    virtual void set_protocol_version(std::string version) { (void)version; }
    // Ends the connection; bounded, safe to call more than once.
    virtual void close() = 0;
    // "Stdio" or "Http".
    virtual std::string_view kind() const = 0;
};

class McpClient : public McpConnection, public std::enable_shared_from_this<McpClient> {
public:
    // Starts the channel and performs the handshake: initialize (our revision, no capabilities,
    // our name and version), then "notifications/initialized". An answer naming a revision we do
    // not know fails. On failure the channel is closed before this returns.
    static core::Result<std::shared_ptr<McpClient>> connect(std::unique_ptr<McpChannel> channel, McpDeadline deadline,
                                                            const core::CancellationToken& cancel);
    ~McpClient() override;
    McpClient(const McpClient&) = delete;
    McpClient& operator=(const McpClient&) = delete;

    // Sends a request and waits for its result. Errors: a JSON-RPC error answer ("MCP error
    // {code}: {message}"), kind timeout, cancelled or closed.
    // The parameters are taken by value, so a caller that hands them over moves them into the
    // message instead of having them copied.
    core::Result<nlohmann::json> request(std::string_view method, nlohmann::json params, McpDeadline deadline,
                                         const core::CancellationToken& cancel);
    // The result of a request given later, once.
    using Done = std::function<void(core::Result<nlohmann::json>)>;
    // The same request for a caller that must not wait: `done` gets its result (or error, as
    // request() gives it) once, on the thread that settles it: the connection's reader for an
    // answer or its end, the timer thread for the deadline, the cancelling thread, or this one
    // when the request cannot even be sent. Over a channel that answers later nothing here waits;
    // over one that does not, the request runs as a task of the pool.
    void request_async(std::string_view method, nlohmann::json params, McpDeadline deadline,
                       const core::CancellationToken& cancel, Done done);
    core::Status notify(std::string_view method, const nlohmann::json& params);
    // Every item of a paged list ("tools/list" with key "tools", "prompts", "resources"),
    // following each next cursor until a page has none; a cursor seen twice fails.
    core::Result<std::vector<nlohmann::json>> list_all(std::string_view method, std::string_view key,
                                                       McpDeadline deadline, const core::CancellationToken& cancel);
    // Null arguments are left out of the request.
    core::Result<nlohmann::json> call_tool(std::string_view name, nlohmann::json arguments, McpDeadline deadline,
                                           const core::CancellationToken& cancel);
    void call_tool_async(std::string_view name, nlohmann::json arguments, McpDeadline deadline,
                         const core::CancellationToken& cancel, Done done);

    const std::string& protocol_version() const;
    std::string_view transport_kind() const;
    // Ends the connection (bounded) and fails every waiting call. Called on the connection's own
    // reader (its last holder let go in a callback), the end is left to a thread of the blocking
    // pool.
    void close();

    struct State;

private:
    explicit McpClient(std::unique_ptr<McpChannel> channel);
    std::shared_ptr<State> state_;
};

// Our own name and version as announced to servers.
inline constexpr std::string_view kMcpClientName = "kestrune";
inline constexpr std::string_view kMcpClientVersion = core::kAppVersion;

}  // namespace kestrune::tools
