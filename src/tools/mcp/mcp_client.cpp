#include "tools/mcp/mcp_client.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "core/background_work.hpp"
#include "core/ignore_error.hpp"
#include "core/json.hpp"
#include "core/thread_pools.hpp"
#include "core/timers.hpp"

namespace kestrune::tools {
namespace mcp_client_detail {

constexpr std::array<std::string_view, 4> kAcceptedVersions{"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};
// Notifications and our answers to the server's requests are small; they get a short limit of
// their own rather than a caller's.
constexpr std::chrono::milliseconds kSideMessageLimit{5000};

// One request waiting for its answer: a caller asleep on its own lock and wake-up (so an answer
// wakes its caller alone, and the woken caller never queues for a lock the reader or the other
// callers hold), or a request whose result goes to a callback. Whoever takes it out of the
// connection's waiting list settles it, once.
struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<nlohmann::json> answer;
    // Set when the connection ends; the reason is the connection's.
    bool closed = false;

    // A request given later: its callback, and what ends its wait besides an answer (the timer
    // of its deadline, the callback on its token), to be let go once it is settled.
    McpClient::Done done;
    core::CancellationToken cancel;
    uint64_t timer = 0;
    uint64_t on_cancel = 0;
    bool settled = false;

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

    // Settles a waiter taken out of the waiting list: a caller is woken, a callback called with
    // the result (an answer, its error, or the connection's end).
    void settle(const std::shared_ptr<mcp_client_detail::Waiter>& waiter, std::optional<nlohmann::json> message) {
        if (!waiter->done) {
            waiter->settle(std::move(message));
            return;
        }
        if (!message) {
            finish(*waiter, core::fail(core::Error(closed_text()).with_kind(std::string(kMcpKindClosed))));
            return;
        }
        finish(*waiter, result_of(std::move(*message)));
    }

    // Calls a request's callback, then lets go of its timer and its token's callback (from
    // whichever thread this is, even theirs).
    static void finish(mcp_client_detail::Waiter& waiter, core::Result<nlohmann::json> result) {
        uint64_t timer = 0;
        uint64_t on_cancel = 0;
        {
            std::lock_guard lock(waiter.mu);
            waiter.settled = true;
            timer = waiter.timer;
            on_cancel = waiter.on_cancel;
        }
        McpClient::Done done = std::move(waiter.done);
        done(std::move(result));
        release_watches(waiter, timer, on_cancel);
    }

    static void release_watches(mcp_client_detail::Waiter& waiter, uint64_t timer, uint64_t on_cancel) {
        if (timer != 0) core::runtime::timers().cancel(timer);
        if (on_cancel != 0) waiter.cancel.remove_callback(on_cancel);
    }

    static core::Result<nlohmann::json> result_of(nlohmann::json answer) {
        if (auto error = answer.find("error"); error != answer.end())
            return core::fail(mcp_client_detail::answer_error(*error));
        auto result = answer.find("result");
        return result == answer.end() ? nlohmann::json() : std::move(*result);
    }

    // Takes the waiter of `id` out of the waiting list; null when it is settled already.
    std::shared_ptr<mcp_client_detail::Waiter> take(int64_t id) {
        std::lock_guard lock(mu);
        auto it = waiting.find(id);
        if (it == waiting.end()) return nullptr;
        auto waiter = std::move(it->second);
        waiting.erase(it);
        return waiter;
    }

    // A request given up for its deadline or its token: the server is told (unless the
    // handshake is what was given up) and the request fails with `text` of `kind`.
    core::Error give_up(int64_t id, std::string_view method, std::string text, std::string_view kind) {
        if (method != "initialize") {
            send_side(mcp_client_detail::rpc_message("notifications/cancelled", {{"requestId", id}, {"reason", text}}));
        }
        return core::Error(std::move(text)).with_kind(std::string(kind));
    }

    void mark_closed(std::string reason) {
        std::map<int64_t, std::shared_ptr<mcp_client_detail::Waiter>> waiters;
        {
            std::lock_guard lock(mu);
            if (!closed_reason) closed_reason = std::move(reason);
            waiters.swap(waiting);
        }
        for (auto& [id, waiter] : waiters) settle(waiter, std::nullopt);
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
        auto waiter = take(id->get<int64_t>());
        if (!waiter) return;  // a late answer to a caller that gave up
        settle(waiter, std::move(message));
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
        if (state_->channel->on_own_thread()) {
            // The state (and its channel) stays until the end is over, past this client.
            auto end = [state = state_] { state->channel->close(); };
            if (!core::runtime::blocking().spawn(end)) std::thread(end).detach();
            return;
        }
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
                          [state](std::string reason) { state->mark_closed(std::move(reason)); });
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

    // What settled the call: its answer or the connection's end.
    auto outcome = [&]() -> core::Result<nlohmann::json> {
        std::lock_guard lock(waiter->mu);
        if (waiter->answer) return State::result_of(std::move(*waiter->answer));
        return core::fail(core::Error(s.closed_text()).with_kind(std::string(kMcpKindClosed)));
    };
    // A caller that gives up forgets its id (a late answer is then dropped) and tells the server;
    // one whose answer or end came first after all takes that.
    auto give_up = [&](std::string text, std::string_view kind) -> core::Result<nlohmann::json> {
        if (!s.take(id)) return outcome();
        return core::fail(s.give_up(id, method, std::move(text), kind));
    };
    auto answered = [&] {
        std::lock_guard lock(waiter->mu);
        return waiter->answer.has_value();
    };

    auto sent = s.channel->send(message, deadline, cancel, answered);
    if (!sent && !answered()) {
        if (cancel.is_cancelled()) return give_up("request cancelled", kMcpKindCancelled);
        if (std::chrono::steady_clock::now() >= deadline) return give_up("request timed out", kMcpKindTimeout);
        if (!s.take(id)) return outcome();
        return core::fail(std::move(sent).error());
    }

    core::ScopedCancelCallback wake_on_cancel(cancel, [&s, &waiter] { s.wake(*waiter); });
    bool settled = false;
    {
        std::unique_lock lock(waiter->mu);
        settled = waiter->cv.wait_until(lock, deadline, [&] {
            return waiter->answer.has_value() || waiter->closed || cancel.is_cancelled();
        }) && (waiter->answer || waiter->closed);
    }
    if (settled) return outcome();
    if (cancel.is_cancelled()) return give_up("request cancelled", kMcpKindCancelled);
    return give_up("request timed out", kMcpKindTimeout);
}

void McpClient::request_async(std::string_view method, nlohmann::json params, McpDeadline deadline,
                              const core::CancellationToken& cancel, Done done) {
    if (!state_->channel->answers_later()) {
        // The channel waits in send (for the network): that wait belongs on the pool, not on
        // the caller's thread.
        auto task = [client = shared_from_this(), method = std::string(method), params = std::move(params), deadline,
                     cancel, done]() mutable { done(client->request(method, std::move(params), deadline, cancel)); };
        if (!core::runtime::tasks().spawn(std::move(task)))
            done(core::fail(core::Error(std::string(core::kShuttingDownText)).with_kind(std::string(kMcpKindClosed))));
        return;
    }
    State& s = *state_;
    if (cancel.is_cancelled()) {
        done(core::fail(core::Error("request cancelled").with_kind(std::string(kMcpKindCancelled))));
        return;
    }
    auto waiter = std::make_shared<mcp_client_detail::Waiter>();
    waiter->done = std::move(done);
    waiter->cancel = cancel;
    int64_t id = 0;
    std::optional<std::string> closed;
    {
        std::lock_guard lock(s.mu);
        closed = s.closed_reason;
        if (!closed) {
            id = ++s.next_id;
            s.waiting.emplace(id, waiter);
        }
    }
    if (closed) {
        // Called with no lock held: the callback may well start another request.
        waiter->done(core::fail(core::Error(std::move(*closed)).with_kind(std::string(kMcpKindClosed))));
        return;
    }
    nlohmann::json message = mcp_client_detail::rpc_message(method, std::move(params));
    message["id"] = id;

    // The deadline and the token each end the wait; whichever takes the request out of the
    // waiting list first settles it. Both are in place before the request leaves, so no answer
    // can come before them.
    std::weak_ptr<State> weak = state_;
    const std::string name(method);
    auto give_up = [weak, id, name](std::string text, std::string_view kind) {
        auto state = weak.lock();
        if (!state) return;
        auto taken = state->take(id);
        if (!taken) return;
        State::finish(*taken, core::fail(state->give_up(id, name, std::move(text), kind)));
    };
    // The deadline is acted on off the timer thread: the callback that takes the failure may let
    // go of the last handle of the connection, whose end may wait.
    const uint64_t timer = core::runtime::timers().schedule(deadline, [give_up] {
        const auto timed_out = [give_up] { give_up("request timed out", kMcpKindTimeout); };
        if (!core::runtime::blocking().spawn(timed_out)) timed_out();
    });
    const uint64_t on_cancel = cancel.on_cancel([give_up] { give_up("request cancelled", kMcpKindCancelled); });
    bool settled = false;
    {
        std::lock_guard lock(waiter->mu);
        waiter->timer = timer;
        waiter->on_cancel = on_cancel;
        settled = waiter->settled;
    }
    // Settled before its watches were noted (a deadline already past, a token cancelled right
    // now): they are let go here instead.
    if (settled) {
        State::release_watches(*waiter, timer, on_cancel);
        return;
    }
    auto sent = s.channel->send(message, deadline, cancel, nullptr);
    if (!sent) {
        if (auto taken = s.take(id)) State::finish(*taken, core::fail(std::move(sent).error()));
    }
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

void McpClient::call_tool_async(std::string_view name, nlohmann::json arguments, McpDeadline deadline,
                                const core::CancellationToken& cancel, Done done) {
    nlohmann::json params = {{"name", std::string(name)}};
    if (!arguments.is_null()) params["arguments"] = std::move(arguments);
    request_async("tools/call", std::move(params), deadline, cancel, std::move(done));
}

}  // namespace kestrune::tools
