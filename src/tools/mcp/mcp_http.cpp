/*
 * Sends each outgoing message as its own HTTP exchange and hands what comes back to the sink given
 * to start, so start must come before the first send. A JSON body yields one message, while an
 * event stream is decoded chunk by chunk and, for a request, taken up again until the answer is in
 * or the deadline passes. The session id and protocol version are shared between calls under a
 * mutex, and closing trips a token that cuts the exchanges still running before the session is
 * deleted.
 */
#include "tools/mcp/mcp_http.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <cctype>
#include <mutex>

#include "core/ignore_error.hpp"
#include "core/json.hpp"
#include "provider/sse.hpp"

namespace kestrune::tools {
namespace mcp_http_detail {

constexpr std::string_view kSessionHeader = "MCP-Session-Id";
constexpr std::string_view kVersionHeader = "MCP-Protocol-Version";
// The wait before resuming a stream whose server named no retry time.
constexpr std::chrono::milliseconds kDefaultRetry{1000};

// Takes an unsigned char because isalnum is undefined for the negative values a plain char can
// hold.
bool is_token_char(unsigned char c) {
    if (std::isalnum(c)) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Bytes from 0x80 up pass, so UTF-8 values are accepted; tab is the one control character let
// through.
bool is_valid_value_byte(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); }

// Only the text is lowered, so the prefix must be given in lower case: "Text/Event-Stream;
// charset=utf-8" matches "text/event-stream".
bool starts_with_ci(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    return true;
}

std::string body_excerpt(std::string_view body) { return std::string(body.substr(0, 300)); }

class HttpChannel : public McpChannel {
public:
    HttpChannel(std::string url, core::http::Headers extra) : url_(std::move(url)), extra_(std::move(extra)) {}
    // A channel dropped without a close still ends its session; after an explicit close this call
    // does nothing.
    ~HttpChannel() override { close(); }

    void start(MessageSink on_message, ClosedSink on_closed) override {
        on_message_ = std::move(on_message);
        on_closed_ = std::move(on_closed);
    }

    void set_protocol_version(std::string version) override {
        std::lock_guard lock(mu_);
        version_ = std::move(version);
    }

    std::string_view kind() const override { return "Http"; }

    core::Status send(const nlohmann::json& message, McpDeadline deadline, const core::CancellationToken& cancel,
                      const Answered& answered) override {
        // One token for this exchange: the caller's cancel or the connection's end cuts it.
        core::CancellationToken token;
        core::ScopedCancelCallback on_caller(cancel, [token] { token.cancel(); });
        core::ScopedCancelCallback on_close(closing_, [token] { token.cancel(); });

        core::http::Request request;
        request.method = "POST";
        request.url = url_;
        request.headers = headers_for("application/json, text/event-stream");
        request.headers.set("Content-Type", "application/json");
        request.body = core::json::dump(message);
        request.limits.total = remaining(deadline);
        auto response = TRY(client_.open(request, &token));

        // Only the answer to initialize sets the session id. It is read before the status is
        // checked, so an id sent along with an error status is kept too and close will delete that
        // session.
        if (message.contains("method") && message["method"] == "initialize") {
            if (auto session = response.headers().get(kSessionHeader)) {
                std::lock_guard lock(mu_);
                session_ = *session;
            }
        }
        const int status = response.status();
        if (status == 202) return core::ok();
        if (status < 200 || status > 299) {
            // Reads at most 64 KiB and quotes 300 bytes of it; when the body cannot be read, the
            // status is still reported with nothing after the colon.
            auto body = response.read_to_end(64 * 1024);
            return core::fail(fmt::format("HTTP status {}: {}", status, body ? body_excerpt(*body) : ""));
        }
        // In JSON-RPC a notification has a method but no id, and an answer has an id but no
        // method; only a message with both waits for a reply.
        const bool is_request = message.contains("id") && message.contains("method");
        const std::string type = response.headers().get("Content-Type").value_or("");
        if (starts_with_ci(type, "text/event-stream")) {
            provider::SseDecoder decoder;
            // An empty predicate turns the waiting off: the stream is read to its end and
            // resume_until_answered returns at once.
            const Answered wanted = is_request ? answered : Answered();
            TRY(read_stream(response, decoder, wanted));
            return resume_until_answered(decoder, deadline, token, wanted);
        }
        auto body = TRY(response.read_to_end());
        // A notification or an answer of ours may be acknowledged with any body.
        if (!is_request) return core::ok();
        auto parsed = core::json::parse(body);
        if (!parsed) return core::fail("invalid JSON in the server's answer: " + parsed.error().full_text());
        on_message_(std::move(*parsed));
        return core::ok();
    }

    void close() override {
        std::call_once(closed_, [this] {
            // Running exchanges are cut first. The DELETE below is sent without a token, since
            // this one stays cancelled, and is bounded by its own time limit instead.
            closing_.cancel();
            std::optional<std::string> session;
            {
                // The id is copied in a scope of its own because headers_for locks the same mutex,
                // which is not recursive; holding it until then would deadlock.
                std::lock_guard lock(mu_);
                session = session_;
            }
            if (!session) return;
            core::http::Request request;
            request.method = "DELETE";
            request.url = url_;
            request.headers = headers_for("application/json, text/event-stream");
            request.limits.total = kMcpHttpEndLimit;
            core::ignore_error(client_.request(request),
                               "MCP session end not sent; the server may be gone already and ends the session itself");
        });
    }

private:
    static std::chrono::milliseconds remaining(McpDeadline deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // A deadline that has passed gives zero or less, for example -250 ms, and becomes 1 ms, so
        // the request still gets a positive limit and soon runs out.
        return std::max(left, std::chrono::milliseconds(1));
    }

    // Configured headers first; ours replace any of the same name.
    core::http::Headers headers_for(std::string_view accept) const {
        core::http::Headers headers = extra_;
        headers.set("Accept", std::string(accept));
        std::lock_guard lock(mu_);
        // Neither header is sent until its value is known, so the initialize request of a new
        // connection goes without a session id.
        if (session_) headers.set(std::string(kSessionHeader), *session_);
        if (version_) headers.set(std::string(kVersionHeader), *version_);
        return headers;
    }

    // Reads events until the stream ends or, for a request, its answer has arrived (a stream may
    // stay open after it).
    core::Status read_stream(core::http::Response& response, provider::SseDecoder& decoder, const Answered& answered) {
        // One decoder spans all chunks because a multi-byte character may be split between two of
        // them; finish gives what it still holds.
        provider::Utf8StreamDecoder text;
        std::vector<provider::SseEvent> events;
        for (;;) {
            auto chunk = TRY(response.next_chunk());
            if (!chunk) break;
            events.clear();
            decoder.feed_into(text.decode(*chunk), events);
            deliver(events);
            // Asked after delivery, as the answer may have been in the events just handed to the
            // sink.
            if (answered && answered()) return core::ok();
        }
        events.clear();
        decoder.feed_into(text.finish(), events);
        if (auto last = decoder.finish()) events.push_back(std::move(*last));
        deliver(events);
        return core::ok();
    }

    void deliver(const std::vector<provider::SseEvent>& events) {
        for (const auto& event : events) {
            // An event without a name counts as a message; one with another name is skipped.
            if (event.event && *event.event != "message") continue;
            if (event.data.empty()) continue;  // a priming event carries only its id
            auto parsed = core::json::parse(event.data);
            // Event data that is not JSON is dropped and reading goes on, whereas a plain JSON
            // body that does not parse fails the send.
            if (parsed) on_message_(std::move(*parsed));
        }
    }

    // A stream that ended before the answer arrived is picked up again where it stopped.
    core::Status resume_until_answered(provider::SseDecoder& decoder, McpDeadline deadline,
                                       const core::CancellationToken& token, const Answered& answered) {
        while (answered && !answered()) {
            // Without an event id there is no position to resume from, so the request fails here
            // instead of waiting for its deadline.
            const auto last_id = decoder.last_event_id();
            if (!last_id) return core::fail("the event stream ended before the answer");
            const auto wait = decoder.retry_ms() ? std::chrono::milliseconds(*decoder.retry_ms()) : kDefaultRetry;
            // Checked before sleeping: with 800 ms left and a wait of 1000 ms the timeout is
            // reported now, not after a pointless wait.
            if (std::chrono::steady_clock::now() + wait >= deadline)
                return core::fail(core::Error("request timed out").with_kind(std::string(kMcpKindTimeout)));
            if (token.sleep_for(wait)) return core::fail(core::Error("request cancelled").with_kind(std::string(kMcpKindCancelled)));
            core::http::Request request;
            request.method = "GET";
            request.url = url_;
            request.headers = headers_for("text/event-stream");
            request.headers.set("Last-Event-ID", *last_id);
            request.limits.total = remaining(deadline);
            auto response = TRY(client_.open(request, &token));
            if (response.status() < 200 || response.status() > 299) {
                auto body = response.read_to_end(64 * 1024);
                return core::fail(fmt::format("HTTP status {} resuming the event stream: {}", response.status(),
                                              body ? body_excerpt(*body) : ""));
            }
            // Reading a new stream: the same decoder keeps the last id and retry time.
            provider::SseDecoder next;
            TRY(read_stream(response, next, answered));
            // A resumed stream that gave no id leaves the earlier decoder in place: after id "7",
            // the next GET asks for what follows "7" again, with the earlier retry time.
            if (next.last_event_id()) decoder = next;
        }
        return core::ok();
    }

    const std::string url_;
    const core::http::Headers extra_;
    core::http::Client client_;
    MessageSink on_message_;
    ClosedSink on_closed_;
    // Guards session_ and version_; mutable so that the const headers_for can lock it. The URL and
    // the configured headers are const and need no lock.
    mutable std::mutex mu_;
    std::optional<std::string> session_;
    std::optional<std::string> version_;
    // Cancelled once by close and not renewed, so a closed channel is not meant for further
    // exchanges.
    core::CancellationToken closing_;
    std::once_flag closed_;
};

}  // namespace mcp_http_detail

// The first invalid name or value refuses the whole set, so no partial list of headers is
// returned.
core::Result<core::http::Headers> mcp_extra_headers(const std::map<std::string, std::string>& headers) {
    core::http::Headers out;
    for (const auto& [name, value] : headers) {
        bool valid_name = !name.empty();
        for (unsigned char c : name) valid_name = valid_name && mcp_http_detail::is_token_char(c);
        if (!valid_name) return core::fail(fmt::format("invalid header name '{}': invalid HTTP header name", name));
        for (unsigned char c : value) {
            if (!mcp_http_detail::is_valid_value_byte(c))
                return core::fail(fmt::format("invalid header value for '{}': failed to parse header value", name));
        }
        // The map yields names in ascending byte order, capitals first, so of "X-Key" and "x-key"
        // the value of "x-key" stays.
        out.set(name, value);
    }
    return out;
}

std::unique_ptr<McpChannel> make_mcp_http_channel(std::string url, core::http::Headers extra_headers) {
    return std::make_unique<mcp_http_detail::HttpChannel>(std::move(url), std::move(extra_headers));
}

}  // namespace kestrune::tools
