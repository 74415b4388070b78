// HTTP client on libcurl's multi interface. Each request drives its own multi handle through
// curl's socket interface, waiting on the sockets curl names and on an eventfd of its own, so our
// own limits (until the response head, between reads, whole request) and a cancellation (the
// token's callback writes the eventfd) act at once rather than at curl's next one-second tick. The response head is
// handed over before any body byte, and the body is pulled chunk by chunk: nothing is read from the socket while the
// consumer is busy (back-pressure). A client may keep its connections open between requests (keep_connections).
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

#include "core/cancel.hpp"
#include "core/result.hpp"

namespace kestrune::core::http {

// Error kinds carried by Error::kind() for callers that map them (provider clients, downloads).
inline constexpr std::string_view kKindTimeout = "timeout";      // any of our limits, connect included
inline constexpr std::string_view kKindConnect = "connect";      // refused, unreachable, name not resolved
inline constexpr std::string_view kKindCancelled = "cancelled";  // the token fired
inline constexpr std::string_view kKindNetwork = "network";      // failure after connecting (reset, short body, TLS)
inline constexpr std::string_view kKindTooLarge = "too_large";   // request(): body above the cap
inline constexpr std::string_view kKindInvalid = "invalid";      // the request itself is unusable (bad URL, method)

inline constexpr std::string_view kCancelledText = "request cancelled";

struct Header {
    std::string name;
    std::string value;
};

// Header list in sending/receiving order with case-insensitive look-up.
class Headers {
public:
    Headers() = default;
    Headers(std::initializer_list<Header> items) : items_(items) {}

    // Appends, keeping any earlier header of the same name.
    void add(std::string name, std::string value);
    // Replaces every header of that name (case-insensitive) by one with this value.
    void set(std::string name, std::string value);
    void remove(std::string_view name);
    // The first value of that name.
    std::optional<std::string> get(std::string_view name) const;
    std::vector<std::string> get_all(std::string_view name) const;
    bool contains(std::string_view name) const { return get(name).has_value(); }

    const std::vector<Header>& items() const { return items_; }
    bool empty() const { return items_.empty(); }
    size_t size() const { return items_.size(); }

private:
    std::vector<Header> items_;
};

// Time limits; an unset limit does not apply.
struct Limits {
    // Establishing the connection (TCP, and TLS for https).
    std::optional<std::chrono::milliseconds> connect;
    // From the start of the request until the whole response head has arrived.
    std::optional<std::chrono::milliseconds> head;
    // From the start of the request until the last body byte (the body included).
    std::optional<std::chrono::milliseconds> total;
    // The longest wait for the next bytes of the response (head or body), counted from the last
    // bytes received or, when the consumer was busy, from the moment it asked for more.
    std::optional<std::chrono::milliseconds> idle;
};

// Sends requests for `host`:`port` to `address` while the URL, the Host header and the TLS server
// name keep the host name (CURLOPT_RESOLVE).
struct PinnedHost {
    std::string host;
    uint16_t port = 0;
    std::string address;
};

struct ClientOptions {
    // Sent with every request unless the request sets a header of the same name.
    Headers default_headers;
    Limits limits;
    // Redirects are returned as they are unless following is asked for.
    bool follow_redirects = false;
    long max_redirects = 10;
    // Ignore the proxy environment variables (http_proxy, https_proxy, all_proxy).
    bool no_proxy = false;
    std::vector<PinnedHost> pinned_hosts;
    // Keeps the connection of a request that was read to its end open for a later request to
    // the same scheme, host and port from any client with the same pinned addresses and proxy
    // setting (a client may be made per call). A kept connection found closed is replaced by a
    // fresh one; a request whose kept connection closes after it went out is sent again only
    // when none of its body had left or its method may be repeated (GET, HEAD, PUT, DELETE,
    // OPTIONS), else it fails. A client that follows redirects keeps none.
    bool keep_connections = false;
    // Sends any request again on a new connection when its kept connection closed before a byte
    // of the answer came, whatever its method: for callers whose service may see a request twice
    // without harm (a model call, which a retry would repeat anyway). The resend is part of the
    // request, not a retry of the caller's.
    bool resend_unanswered = false;
};

struct Request {
    std::string method = "GET";
    std::string url;
    Headers headers;
    std::string body;
    // Overrides the client's limits field by field when set.
    Limits limits;
};

struct ResponseHead {
    int status = 0;
    std::string reason;
    std::string version;  // "HTTP/1.1", "HTTP/2"
    Headers headers;
};

// A response whose head has arrived and whose body is read on demand. Not thread-safe: one
// consumer at a time; cancellation through the token may come from any thread.
class Response {
public:
    struct Transfer;
    explicit Response(std::unique_ptr<Transfer> transfer);
    Response(Response&&) noexcept;
    Response& operator=(Response&&) noexcept;
    ~Response();

    const ResponseHead& head() const;
    int status() const { return head().status; }
    const Headers& headers() const { return head().headers; }

    // The next piece of the body, nullopt at its end. An error (cut connection, a limit, the
    // token) is returned again by later calls.
    Result<std::optional<std::string>> next_chunk();
    // While the body streams in small pieces (one taken within `window` of the one before),
    // each next_chunk waits until `window` after the last before looking at the connection again,
    // and gives everything that came meanwhile as one piece: a model's answer of many small
    // deltas then costs a wake-up and a read per window, not per delta. A piece after a pause is
    // given as it comes; a cancel ends the wait at once. Off (0) by default.
    void gather_reads(std::chrono::milliseconds window);
    // The rest of the body; fails with kind "too_large" once more than max_bytes arrive.
    Result<std::string> read_to_end(size_t max_bytes = kDefaultMaxBody);

    static constexpr size_t kDefaultMaxBody = 64u * 1024u * 1024u;

private:
    std::unique_ptr<Transfer> transfer_;
};

struct BufferedResponse {
    ResponseHead head;
    std::string body;
    int status() const { return head.status; }
};

class Client {
public:
    explicit Client(ClientOptions options = {});

    const ClientOptions& options() const { return options_; }

    // Sends the request and waits for the response head (any status). The token, when given, is
    // kept by the response so that a later cancel also stops the body.
    Result<Response> open(const Request& request, const CancellationToken* cancel = nullptr) const;

    // Collects the whole body; more than max_body bytes fail with kind "too_large".
    Result<BufferedResponse> request(const Request& request, const CancellationToken* cancel = nullptr,
                                     size_t max_body = Response::kDefaultMaxBody) const;

    // Streams the response through callbacks: on_head once, then on_data for each piece of the
    // body. Either may block (the socket is not read meanwhile) or return false to stop early,
    // which is not an error. Returns the head.
    Result<ResponseHead> stream(const Request& request, const std::function<bool(const ResponseHead&)>& on_head,
                                const std::function<bool(std::string_view)>& on_data,
                                const CancellationToken* cancel = nullptr) const;

private:
    ClientOptions options_;
};

// Closes every kept connection now (they close with the process otherwise).
void close_kept_connections();

}  // namespace kestrune::core::http
