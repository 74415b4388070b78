// A loopback HTTP server for tests: it listens on 127.0.0.1 at a free port, records every request
// and answers with scripted responses (status, headers, a delay before the head, a body cut into
// pieces with pauses between them, server-sent events, a connection dropped mid-body).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http.hpp"

namespace kestrune::test {

struct RecordedRequest {
    std::string method;
    std::string path;    // without the query
    std::string target;  // as sent: path and query
    core::http::Headers headers;
    std::string body;
    // The client's end of the connection it came on: requests with the same port shared one.
    int remote_port = 0;
};

// One write of the body, sent after its pause.
struct BodyPiece {
    std::string bytes;
    std::chrono::milliseconds delay_before{0};
};

// One server-sent event as written on the wire ("event:", "id:", one "data:" line per line of data).
struct SseEvent {
    std::string event;
    std::string data;
    std::optional<std::string> id;
    std::chrono::milliseconds delay_before{0};

    std::string encode() const;
};

struct ScriptedResponse {
    int status = 200;
    core::http::Headers headers;
    std::string content_type = "text/plain";
    // Pause before the response head is sent.
    std::chrono::milliseconds head_delay{0};
    std::vector<BodyPiece> pieces;
    // Transfer-Encoding: chunked instead of a Content-Length for the whole body.
    bool chunked = false;
    // Close the connection once this many body bytes are out (the rest is never sent).
    std::optional<size_t> drop_after;

    static ScriptedResponse text(int status, std::string body, std::string content_type = "text/plain");
    static ScriptedResponse json(int status, std::string body);
    // A chunked text/event-stream, one piece per event with the event's own pause.
    static ScriptedResponse sse(const std::vector<SseEvent>& events);

    // The whole body as the client should reassemble it.
    std::string body() const;
    // Re-cuts the body at the given byte offsets (ascending; out-of-range ones ignored) and pauses
    // `pause` before every piece but the first.
    ScriptedResponse& split_at(const std::vector<size_t>& offsets, std::chrono::milliseconds pause = {});
    ScriptedResponse& with_header(std::string name, std::string value);
    ScriptedResponse& with_head_delay(std::chrono::milliseconds delay);
    ScriptedResponse& with_drop_after(size_t bytes);
    ScriptedResponse& with_chunked(bool on = true);
};

struct FakeHttpServerOptions {
    // Keep a connection open for further requests, as real services do, and close it once it has
    // been idle this long (0: at once). None: one request per connection.
    std::optional<std::chrono::seconds> keep_alive;
};

class FakeHttpServer {
public:
    using Handler = std::function<ScriptedResponse(const RecordedRequest&)>;

    // Starts listening at once; aborts the test process if no port can be bound.
    FakeHttpServer();
    explicit FakeHttpServer(Handler fallback);
    // Binds 127.0.0.1:`port` (0 for any free one).
    FakeHttpServer(uint16_t port, Handler fallback);
    FakeHttpServer(uint16_t port, Handler fallback, FakeHttpServerOptions options);
    ~FakeHttpServer();
    FakeHttpServer(const FakeHttpServer&) = delete;
    FakeHttpServer& operator=(const FakeHttpServer&) = delete;

    uint16_t port() const;
    std::string base_url() const;                  // "http://127.0.0.1:PORT"
    std::string url(std::string_view path) const;  // base_url() + path

    // Answered once, in the order queued, before any standing route for the same method and path.
    void enqueue(std::string method, std::string path, ScriptedResponse response);
    // Answered every time for that method and path.
    void set_route(std::string method, std::string path, ScriptedResponse response);
    // Answers whatever no queued response or route matches (default: 404 naming the request).
    void set_handler(Handler handler);

    std::vector<RecordedRequest> requests() const;
    size_t request_count() const;
    // Waits until at least n requests arrived; false when the limit passes first.
    bool wait_for_requests(size_t n, std::chrono::milliseconds limit) const;
    // Bodies that could not be finished because the client went away (a cancelled stream).
    size_t aborted_bodies() const;
    bool wait_for_aborted_bodies(size_t n, std::chrono::milliseconds limit) const;
    // Connections the server has closed (after their last request, or idle).
    size_t closed_connections() const;
    bool wait_for_closed_connections(size_t n, std::chrono::milliseconds limit) const;

    // Stops listening and wakes every pause; idempotent, also done by the destructor.
    void stop();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace kestrune::test
