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
//
// Over a stream that answers later (stdio), a caller waiting for its answer may read the stream
// itself: it takes the reading role when nobody holds it (take_lead), reads message after
// message until its own answer has come (read_as_lead), and gives the role up (drop_lead). The
// answer then wakes nobody but the caller reading it, instead of passing from a reader thread to
// the caller. The channel's own reader reads only while no caller has done so for a while
// (server requests and notifications between calls), and steps aside when a caller asks.
class McpChannel {
public:
    // Takes the message over (a large tool result is handed on, not copied).
    using MessageSink = std::function<void(nlohmann::json message)>;
    using ClosedSink = std::function<void(std::string reason)>;
    // The reading role became free while callers may be waiting (the channel's reader stepped
    // aside): one of them should try to take it.
    using LeadFreeSink = std::function<void()>;
    // Whether the request being sent has its answer yet (HTTP resumes a stream until it has).
    using Answered = std::function<bool()>;

    virtual ~McpChannel() = default;
    virtual void start(MessageSink on_message, ClosedSink on_closed, LeadFreeSink on_lead_free) = 0;
    // Sends one message. Over HTTP the answer arrives through the sink before this returns.
    virtual core::Status send(const nlohmann::json& message, McpDeadline deadline,
                              const core::CancellationToken& cancel, const Answered& answered) = 0;
    // The reading role, for channels whose answers come later. The defaults suit a channel that
    // delivers every answer within send(): no caller ever reads.
    // True when the caller now holds the role; false when a caller or the channel's reader has it
    // (the reader is then asked to step aside, and on_lead_free follows).
    virtual bool take_lead() { return false; }
    // Reads the next message and hands it to the sink, waiting at most until the deadline or the
    // cancel. Errors: timeout, cancelled, interrupted (woken for no reason of the caller's: look
    // again), closed (the connection has ended and the closed callback has run).
    virtual core::Status read_as_lead(McpDeadline deadline, const core::CancellationToken& cancel) {
        (void)deadline;
        (void)cancel;
        return core::ok();
    }
    virtual void drop_lead() {}
    // The revision agreed at initialize (HTTP sends it with every later request).
    virtual void set_protocol_version(std::string version) { (void)version; }
    // Ends the connection; bounded, safe to call more than once.
    virtual void close() = 0;
    // "Stdio" or "Http".
    virtual std::string_view kind() const = 0;
};

class McpClient : public McpConnection {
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
    core::Status notify(std::string_view method, const nlohmann::json& params);
    // Every item of a paged list ("tools/list" with key "tools", "prompts", "resources"),
    // following each next cursor until a page has none; a cursor seen twice fails.
    core::Result<std::vector<nlohmann::json>> list_all(std::string_view method, std::string_view key,
                                                       McpDeadline deadline, const core::CancellationToken& cancel);
    // Null arguments are left out of the request.
    core::Result<nlohmann::json> call_tool(std::string_view name, nlohmann::json arguments, McpDeadline deadline,
                                           const core::CancellationToken& cancel);

    const std::string& protocol_version() const;
    std::string_view transport_kind() const;
    // Ends the connection (bounded) and fails every waiting call.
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
