#include "tools/mcp/mcp_client.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "core/ignore_error.hpp"
#include "core/json.hpp"

namespace kestrune::tools {
namespace mcp_client_detail {

constexpr std::array<std::string_view, 4> kAcceptedVersions{"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};
// Notifications and our answers to the server's requests are small; they get a short limit of
// their own rather than a caller's.
constexpr std::chrono::milliseconds kSideMessageLimit{5000};

// One caller waiting for its answer. Each has its own lock and wake-up, so an answer wakes its
// caller alone and the woken caller never queues for a lock the reader or the other callers hold,
// however many calls share the connection.
struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<nlohmann::json> answer;
    // Set when the connection ends; the reason is the connection's.
    bool closed = false;
    // The stream's reading role may be free: this caller should try to take it.
    bool promoted = false;

    void settle(std::optional<nlohmann::json> message) {
        {
            std::lock_guard lock(mu);
            if (message)
                answer = std::move(message);
            else
                closed = true;
        }
        cv.notify_one();
    }
    bool has_answer() {
        std::lock_guard lock(mu);
        return answer.has_value();
    }
};

nlohmann::json rpc_message(std::string_view method, nlohmann::json params) {
    nlohmann::json out = {{"jsonrpc", "2.0"}, {"method", std::string(method)}};
    if (!params.is_null()) out["params"] = std::move(params);
    return out;
}

core::Error answer_error(const nlohmann::json& error) {
    std::string message = "unknown error";
    int64_t code = 0;
    if (error.is_object()) {
        if (auto it = error.find("message"); it != error.end() && it->is_string()) message = it->get<std::string>();
        if (auto it = error.find("code"); it != error.end() && it->is_number_integer()) code = it->get<int64_t>();
    }
    return core::Error(fmt::format("MCP error {}: {}", code, message));
}

}  // namespace mcp_client_detail

bool is_supported_mcp_protocol_version(std::string_view version) {
    for (auto v : mcp_client_detail::kAcceptedVersions)
        if (v == version) return true;
    return false;
}

McpDeadline mcp_deadline_after(std::chrono::milliseconds limit) {
    const auto now = std::chrono::steady_clock::now();
    // About 100 years: beyond it a limit is as good as none, and time_point arithmetic stays safe.
    constexpr std::chrono::milliseconds kLongest{3'153'600'000'000LL};
    return now + std::min(limit, kLongest);
}

struct McpClient::State {
    std::unique_ptr<McpChannel> channel;
    std::mutex mu;
    int64_t next_id = 0;
    std::map<int64_t, std::shared_ptr<mcp_client_detail::Waiter>> waiting;
    std::optional<std::string> closed_reason;
    std::string protocol_version;
    // Cancelled when the connection is closed: wakes waiters and cuts open streams of side messages.
    core::CancellationToken closing;
    std::once_flag close_once;

    void wake(mcp_client_detail::Waiter& waiter) {
        // Taking the waiter's lock orders this wake after its check of the flag it waits on.
        { std::lock_guard lock(waiter.mu); }
        waiter.cv.notify_all();
    }

    // Hands the reading role on to a caller still waiting for its answer, if there is one.
    void promote_next() {
        std::shared_ptr<mcp_client_detail::Waiter> next;
        {
            std::lock_guard lock(mu);
            if (waiting.empty()) return;
            next = waiting.begin()->second;
        }
        {
            std::lock_guard lock(next->mu);
            next->promoted = true;
        }
        next->cv.notify_one();
    }

    void mark_closed(std::string reason) {
        std::map<int64_t, std::shared_ptr<mcp_client_detail::Waiter>> waiters;
        {
            std::lock_guard lock(mu);
            if (!closed_reason) closed_reason = std::move(reason);
            waiters.swap(waiting);
        }
        for (auto& [id, waiter] : waiters) waiter->settle(std::nullopt);
    }

    std::string closed_text() {
        std::lock_guard lock(mu);
        return closed_reason.value_or("connection closed");
    }

    void send_side(const nlohmann::json& message) {
        core::ignore_error(
            channel->send(message, mcp_deadline_after(mcp_client_detail::kSideMessageLimit), closing, nullptr),
            "MCP side message not sent; it changes nothing for the caller and the server may be gone already");
    }

    void answer_server_request(const nlohmann::json& message) {
        nlohmann::json reply = {{"jsonrpc", "2.0"}, {"id", message["id"]}};
        if (message["method"] == "ping") {
            reply["result"] = nlohmann::json::object();
        } else {
            reply["error"] = {{"code", -32601}, {"message", "Method not found"}};
        }
        send_side(reply);
    }

    void receive(nlohmann::json message) {
        if (message.is_array()) {
            for (auto& item : message) receive(std::move(item));
            return;
        }
        if (!message.is_object()) return;
        const bool has_method = message.contains("method") && message["method"].is_string();
        const auto id = message.find("id");
        if (has_method) {
            // Requests of the server get an answer; its notifications need none.
            if (id != message.end() && !id->is_null()) answer_server_request(message);
            return;
        }
        if (id == message.end() || !id->is_number_integer()) return;
        std::shared_ptr<mcp_client_detail::Waiter> waiter;
        {
            std::lock_guard lock(mu);
            auto it = waiting.find(id->get<int64_t>());
            if (it == waiting.end()) return;  // a late answer to a caller that gave up
            waiter = std::move(it->second);
            waiting.erase(it);
        }
        waiter->settle(std::move(message));
    }
};

McpClient::McpClient(std::unique_ptr<McpChannel> channel) : state_(std::make_shared<State>()) {
    state_->channel = std::move(channel);
}

McpClient::~McpClient() {
    close();
}

void McpClient::close() {
    std::call_once(state_->close_once, [this] {
        state_->mark_closed("connection closed");
        state_->closing.cancel();
        state_->channel->close();
    });
}

const std::string& McpClient::protocol_version() const {
    return state_->protocol_version;
}
std::string_view McpClient::transport_kind() const {
    return state_->channel->kind();
}

core::Result<std::shared_ptr<McpClient>> McpClient::connect(std::unique_ptr<McpChannel> channel, McpDeadline deadline,
                                                            const core::CancellationToken& cancel) {
    std::shared_ptr<McpClient> client(new McpClient(std::move(channel)));
    State* state = client->state_.get();
    // The channel is owned by the state and closed before it goes, so the raw pointer outlives
    // every callback.
    state->channel->start([state](nlohmann::json message) { state->receive(std::move(message)); },
                          [state](std::string reason) { state->mark_closed(std::move(reason)); },
                          [state] { state->promote_next(); });
    nlohmann::json params = {
        {"protocolVersion", std::string(kMcpProtocolVersion)},
        {"capabilities", nlohmann::json::object()},
        {"clientInfo", {{"name", std::string(kMcpClientName)}, {"version", std::string(kMcpClientVersion)}}},
    };
    auto result = client->request("initialize", std::move(params), deadline, cancel);
    if (!result) {
        client->close();
        return core::fail(std::move(result).error());
    }
    std::string version;
    if (result->is_object()) {
        if (auto it = result->find("protocolVersion"); it != result->end() && it->is_string())
            version = it->get<std::string>();
    }
    if (!is_supported_mcp_protocol_version(version)) {
        client->close();
        return core::fail(fmt::format("unsupported protocol version: {}", version.empty() ? "none" : version));
    }
    state->protocol_version = version;
    state->channel->set_protocol_version(version);
    if (auto sent = client->notify("notifications/initialized", nlohmann::json()); !sent) {
        client->close();
        return core::fail(std::move(sent).error());
    }
    return client;
}

core::Status McpClient::notify(std::string_view method, const nlohmann::json& params) {
    return state_->channel->send(mcp_client_detail::rpc_message(method, params),
                                 mcp_deadline_after(mcp_client_detail::kSideMessageLimit), state_->closing, nullptr);
}

core::Result<nlohmann::json> McpClient::request(std::string_view method, nlohmann::json params, McpDeadline deadline,
                                                const core::CancellationToken& cancel) {
    State& s = *state_;
    auto waiter = std::make_shared<mcp_client_detail::Waiter>();
    int64_t id = 0;
    {
        std::lock_guard lock(s.mu);
        if (s.closed_reason) return core::fail(core::Error(*s.closed_reason).with_kind(std::string(kMcpKindClosed)));
        id = ++s.next_id;
        s.waiting.emplace(id, waiter);
    }
    nlohmann::json message = mcp_client_detail::rpc_message(method, std::move(params));
    message["id"] = id;

    // A caller that gives up forgets its id (a late answer is then dropped) and, unless the
    // handshake is what it gave up, tells the server.
    auto give_up = [&](std::string text, std::string_view kind) -> core::Result<nlohmann::json> {
        {
            std::lock_guard lock(s.mu);
            s.waiting.erase(id);
        }
        if (method != "initialize") {
            s.send_side(
                mcp_client_detail::rpc_message("notifications/cancelled", {{"requestId", id}, {"reason", text}}));
        }
        return core::fail(core::Error(std::move(text)).with_kind(std::string(kind)));
    };
    auto answered = [&] { return waiter->has_answer(); };

    auto sent = s.channel->send(message, deadline, cancel, answered);
    if (!sent && !answered()) {
        if (cancel.is_cancelled()) return give_up("request cancelled", kMcpKindCancelled);
        if (std::chrono::steady_clock::now() >= deadline) return give_up("request timed out", kMcpKindTimeout);
        {
            std::lock_guard lock(s.mu);
            s.waiting.erase(id);
        }
        return core::fail(std::move(sent).error());
    }

    core::ScopedCancelCallback wake_on_cancel(cancel, [&s, &waiter] { s.wake(*waiter); });
    const auto settled = [&] { return waiter->answer.has_value() || waiter->closed || cancel.is_cancelled(); };
    // The caller reads the stream itself while nobody else does (its own answer then wakes no
    // other thread), and otherwise waits for whoever reads it to hand the answer over, or for the
    // reading role to come free.
    bool leading = false;
    for (;;) {
        if (!leading) leading = s.channel->take_lead();
        if (leading) {
            {
                std::lock_guard lock(waiter->mu);
                if (settled()) break;
            }
            if (std::chrono::steady_clock::now() >= deadline) break;
            // Whatever stopped the read (time, cancel, the end of the connection, a wake-up) is
            // read from the waiter, the token and the clock above.
            core::ignore_error(s.channel->read_as_lead(deadline, cancel),
                               "the reading caller looks at its own call's state after every read");
            continue;
        }
        std::unique_lock lock(waiter->mu);
        if (!waiter->cv.wait_until(lock, deadline, [&] { return settled() || waiter->promoted; })) break;
        if (settled()) break;
        waiter->promoted = false;
    }
    std::unique_lock lock(waiter->mu);
    std::optional<nlohmann::json> answer = std::move(waiter->answer);
    const bool closed = waiter->closed;
    lock.unlock();
    // The reading role goes on to a caller still waiting, once this one has left the waiting
    // list (so it never picks itself). A caller that gives up leaves the list in give_up.
    const auto hand_on = [&] {
        bool promoted = false;
        {
            std::lock_guard waiter_lock(waiter->mu);
            promoted = std::exchange(waiter->promoted, false);
        }
        if (leading) s.channel->drop_lead();
        if (leading || promoted) s.promote_next();
    };
    if (answer) {
        hand_on();
        if (auto error = answer->find("error"); error != answer->end())
            return core::fail(mcp_client_detail::answer_error(*error));
        auto result = answer->find("result");
        return result == answer->end() ? nlohmann::json() : std::move(*result);
    }
    if (closed) {
        hand_on();
        return core::fail(core::Error(s.closed_text()).with_kind(std::string(kMcpKindClosed)));
    }
    {
        std::lock_guard waiting_lock(s.mu);
        s.waiting.erase(id);
    }
    hand_on();
    if (cancel.is_cancelled()) return give_up("request cancelled", kMcpKindCancelled);
    return give_up("request timed out", kMcpKindTimeout);
}

core::Result<std::vector<nlohmann::json>> McpClient::list_all(std::string_view method, std::string_view key,
                                                              McpDeadline deadline,
                                                              const core::CancellationToken& cancel) {
    std::vector<nlohmann::json> items;
    std::set<std::string> cursors;
    std::optional<std::string> cursor;
    for (;;) {
        nlohmann::json params = nlohmann::json::object();
        if (cursor) params["cursor"] = *cursor;
        auto page = TRY(request(method, std::move(params), deadline, cancel));
        if (!page.is_object()) return core::fail(fmt::format("invalid {} result: not an object", method));
        auto list = page.find(key);
        if (list != page.end() && !list->is_array())
            return core::fail(fmt::format("invalid {} result: `{}` is not an array", method, key));
        if (list != page.end())
            for (auto& item : *list) items.push_back(std::move(item));
        auto next = page.find("nextCursor");
        if (next == page.end() || !next->is_string()) break;
        cursor = next->get<std::string>();
        if (!cursors.insert(*cursor).second)
            return core::fail(fmt::format("invalid {} result: cursor {} returned twice", method, *cursor));
    }
    return items;
}

core::Result<nlohmann::json> McpClient::call_tool(std::string_view name, nlohmann::json arguments, McpDeadline deadline,
                                                  const core::CancellationToken& cancel) {
    nlohmann::json params = {{"name", std::string(name)}};
    if (!arguments.is_null()) params["arguments"] = std::move(arguments);
    return request("tools/call", std::move(params), deadline, cancel);
}

}  // namespace kestrune::tools
