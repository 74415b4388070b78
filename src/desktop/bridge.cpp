#include "desktop/bridge.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include "core/hex.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "desktop/dispatcher.hpp"
#include "desktop/event_bus.hpp"
#include "desktop/local_pin.hpp"
#include "desktop/shell_plugins.hpp"
#include "desktop/web_assets.hpp"
#include "platform/atomic_file.hpp"
#include "security/constant_time.hpp"
#include "tools/workspace_image.hpp"

namespace kestrune::desktop {
namespace {
constexpr const char* kBridgeTarget = "kestrune_desktop::bridge";
constexpr const char* kLoopbackHost = "127.0.0.1";
constexpr const char* kBridgeFile = "bridge.json";
constexpr const char* kCallHeader = "X-Kestrune-Call";
constexpr const char* kStreamHeader = "X-Kestrune-Stream";
constexpr const char* kStreamParam = "stream";
constexpr const char* kReplyEvent = "bridge-reply";
// Where the page fetches pictures that lie in a workspace folder.
constexpr std::string_view kWorkspaceImageRoute = "/workspace-image";
}  // namespace

namespace bridge_detail {

// One thread per connection, at most `max` at once: an open event stream holds its connection
// for as long as the page lives, so a fixed pool would run out and starve commands.
class ConnectionThreads final : public httplib::TaskQueue {
public:
    explicit ConnectionThreads(std::size_t max) : max_(max) {}

    void enqueue(std::function<void()> fn) override {
        {
            std::unique_lock lock(mu_);
            room_.wait(lock, [&] { return active_ < max_; });
            ++active_;
        }
        std::thread([this, fn = std::move(fn)]() mutable {
            fn();
            fn = nullptr;
            std::lock_guard lock(mu_);
            --active_;
            room_.notify_all();
        }).detach();
    }

    void shutdown() override {
        std::unique_lock lock(mu_);
        room_.wait(lock, [&] { return active_ == 0; });
    }

    std::size_t active() const {
        std::lock_guard lock(mu_);
        return active_;
    }

private:
    const std::size_t max_;
    mutable std::mutex mu_;
    std::condition_variable room_;
    std::size_t active_ = 0;
};

// The server deletes its queue when it stops listening; the bridge keeps the real one.
class ForwardingQueue final : public httplib::TaskQueue {
public:
    explicit ForwardingQueue(std::shared_ptr<ConnectionThreads> threads) : threads_(std::move(threads)) {}
    void enqueue(std::function<void()> fn) override { threads_->enqueue(std::move(fn)); }
    void shutdown() override { threads_->shutdown(); }

private:
    std::shared_ptr<ConnectionThreads> threads_;
};

// A connection's socket as the server reads and writes it. Kept apart from the library's own so
// that an answer costs the peer one wake: the response head is held back and leaves in the same
// send as the body (or the first chunk of a stream) that follows it, and a request that is
// already there is read without first polling for it. Whatever is held goes out before any
// read, so a client waiting for "100 Continue" is never kept waiting.
class ConnectionStream final : public httplib::Stream {
public:
    ConnectionStream(int sock, int read_timeout_ms, int write_timeout_ms)
        : sock_(sock), read_timeout_ms_(read_timeout_ms), write_timeout_ms_(write_timeout_ms) {}

    // The next small write is a response head: hold it until the body follows or the response
    // ends.
    void hold_next_write() { hold_next_ = true; }
    // The answer just written said it closes the connection (a refused body is left unread):
    // nothing after it on the connection may be taken for a request.
    bool closing() const { return closing_; }
    // Bytes of a next request already read along with the last one.
    bool has_buffered() const { return buffer_at_ < buffer_end_; }
    // Waits up to `slice_ms` for a next request and reads what has come of it into the buffer, in
    // one system call rather than a poll and then a read: 1 when bytes came, 0 when none came in
    // time, -1 when the peer closed or the connection failed.
    int await_request(int slice_ms) {
        if (slice_ms != receive_slice_ms_) {
            timeval slice{slice_ms / 1000, (slice_ms % 1000) * 1000};
            if (::setsockopt(sock_, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice) != 0) return -1;
            receive_slice_ms_ = slice_ms;
        }
        const ssize_t n = receive(buffer_.data(), buffer_.size(), 0);
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
        if (n == 0) return -1;
        buffer_at_ = 0;
        buffer_end_ = static_cast<size_t>(n);
        return 1;
    }
    // Sends what is held; false when the connection failed.
    bool flush() const {
        if (held_.empty()) return true;
        iovec part{held_.data(), held_.size()};
        const bool sent = send_all(&part, 1);
        held_.clear();
        return sent;
    }

    bool is_readable() const override { return wait_for(POLLIN, read_timeout_ms_); }
    // Asked before each piece of a streamed answer, which may take its time to come: the head
    // leaves now rather than waiting for it.
    bool is_writable() const override { return flush() && wait_for(POLLOUT, write_timeout_ms_) && peer_open(); }

    ssize_t read(char* ptr, size_t size) override {
        if (!flush()) return -1;
        if (buffer_at_ < buffer_end_) {
            const size_t n = std::min(size, buffer_end_ - buffer_at_);
            std::memcpy(ptr, buffer_.data() + buffer_at_, n);
            buffer_at_ += n;
            return static_cast<ssize_t>(n);
        }
        // Small reads (the request line and headers) go through a buffer; a large body is read
        // straight into place.
        const bool buffered = size < buffer_.size();
        char* into = buffered ? buffer_.data() : ptr;
        const size_t want = buffered ? buffer_.size() : size;
        ssize_t n = receive(into, want, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!is_readable()) return -1;
            n = receive(into, want, 0);
        }
        if (n <= 0 || !buffered) return n;
        const size_t got = static_cast<size_t>(n);
        const size_t give = std::min(size, got);
        std::memcpy(ptr, buffer_.data(), give);
        buffer_at_ = give;
        buffer_end_ = got;
        return static_cast<ssize_t>(give);
    }

    ssize_t write(const char* ptr, size_t size) override {
        static constexpr size_t kMaxHeld = 16 * 1024;
        if (hold_next_ && size <= kMaxHeld) {
            hold_next_ = false;
            held_.assign(ptr, size);
            closing_ = held_.find("\r\nConnection: close\r\n") != std::string::npos;
            return static_cast<ssize_t>(size);
        }
        hold_next_ = false;
        // A peer that has gone away is noticed before writing a piece of a streamed answer to it,
        // as the library's own stream does, so an event stream to a closed page ends at its next
        // write. A whole answer (its held head with its body) goes without the check: a peer
        // gone by then is found by the connection's next read, which ends the connection.
        if (held_.empty() && !peer_open()) return -1;
        iovec parts[2] = {{held_.data(), held_.size()}, {const_cast<char*>(ptr), size}};
        const bool sent = held_.empty() ? send_all(parts + 1, 1) : send_all(parts, 2);
        held_.clear();
        return sent ? static_cast<ssize_t>(size) : -1;
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        if (!remote_known_) remote_known_ = address_of(::getpeername, remote_ip_, remote_port_);
        ip = remote_ip_;
        port = remote_port_;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        if (!local_known_) local_known_ = address_of(::getsockname, local_ip_, local_port_);
        ip = local_ip_;
        port = local_port_;
    }
    socket_t socket() const override { return sock_; }

private:
    // recv, tried again when a signal cut it short.
    ssize_t receive(char* into, size_t want, int flags) const {
        ssize_t n;
        do n = ::recv(sock_, into, want, flags);
        while (n < 0 && errno == EINTR);
        return n;
    }

    bool wait_for(short events, int timeout_ms) const {
        pollfd p{sock_, events, 0};
        int n;
        do n = ::poll(&p, 1, timeout_ms);
        while (n < 0 && errno == EINTR);
        return n > 0 && (p.revents & (events | POLLHUP | POLLERR)) != 0;
    }

    // False once the peer has closed its side and nothing of its is left to read.
    bool peer_open() const {
        pollfd p{sock_, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0 || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) return true;
        char byte;
        const ssize_t n = receive(&byte, 1, MSG_PEEK | MSG_DONTWAIT);
        return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
    }

    bool send_all(iovec* parts, int count) const {
        while (count > 0) {
            msghdr msg{};
            msg.msg_iov = parts;
            msg.msg_iovlen = static_cast<size_t>(count);
            const ssize_t n = ::sendmsg(sock_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EINTR) continue;
                if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_for(POLLOUT, write_timeout_ms_)) continue;
                return false;
            }
            size_t left = static_cast<size_t>(n);
            while (count > 0 && left >= parts->iov_len) {
                left -= parts->iov_len;
                ++parts;
                --count;
            }
            if (count > 0) {
                parts->iov_base = static_cast<char*>(parts->iov_base) + left;
                parts->iov_len -= left;
            }
        }
        return true;
    }

    template <class Query>
    bool address_of(Query query, std::string& ip, int& port) const {
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        if (query(sock_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return false;
        char text[INET6_ADDRSTRLEN] = {};
        if (addr.ss_family == AF_INET) {
            const auto* v4 = reinterpret_cast<const sockaddr_in*>(&addr);
            ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
            port = ntohs(v4->sin_port);
        } else if (addr.ss_family == AF_INET6) {
            const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&addr);
            ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
            port = ntohs(v6->sin6_port);
        }
        ip = text;
        return true;
    }

    const int sock_;
    const int read_timeout_ms_;
    const int write_timeout_ms_;
    std::array<char, 4096> buffer_{};
    size_t buffer_at_ = 0;
    size_t buffer_end_ = 0;
    // The receive limit set on the socket for the wait between requests (0: the library's own).
    int receive_slice_ms_ = 0;
    mutable bool hold_next_ = false;
    mutable std::string held_;
    bool closing_ = false;
    mutable bool remote_known_ = false;
    mutable bool local_known_ = false;
    mutable std::string remote_ip_;
    mutable std::string local_ip_;
    mutable int remote_port_ = 0;
    mutable int local_port_ = 0;
};

// The library's server with its connection loop replaced: the same keep-alive rules (up to the
// keep-alive count of requests, each awaited for up to the keep-alive time, the last one closing
// the connection), run over the stream above.
class BridgeServer final : public httplib::Server {
private:
    bool process_and_close_socket(socket_t sock) override {
        const auto ms = [](time_t sec, time_t usec) { return static_cast<int>(sec * 1000 + usec / 1000); };
        ConnectionStream stream(sock, ms(read_timeout_sec_, read_timeout_usec_),
                                ms(write_timeout_sec_, write_timeout_usec_));
        bool ok = false;
        // A new connection's first request may take as long as any read: a client on a busy
        // machine can connect and send a moment later. The keep-alive time is the idle time
        // allowed between requests.
        auto patience = std::chrono::milliseconds(ms(read_timeout_sec_, read_timeout_usec_));
        for (size_t left = keep_alive_max_count_; left > 0 && next_request(stream, patience); --left) {
            patience = std::chrono::seconds(keep_alive_timeout_sec_);
            bool closed = false;
            stream.hold_next_write();
            ok = process_request(stream, left == 1, closed, nullptr);
            if (!stream.flush()) ok = false;
            if (!ok || closed || stream.closing()) break;
        }
        ::shutdown(sock, SHUT_RDWR);
        ::close(sock);
        return ok;
    }

    // Waits up to `patience` for the connection's next request; false when it passed, the peer
    // closed, or the server is stopping. Waits in short slices so a stop is seen.
    bool next_request(ConnectionStream& stream, std::chrono::milliseconds patience) const {
        if (stream.has_buffered()) return svr_sock_ != INVALID_SOCKET;
        const auto until = std::chrono::steady_clock::now() + patience;
        while (svr_sock_ != INVALID_SOCKET) {
            const int got = stream.await_request(10);
            if (got != 0) return got > 0;
            if (std::chrono::steady_clock::now() > until) return false;
        }
        return false;
    }
};

}  // namespace bridge_detail

namespace {
using bridge_detail::ConnectionThreads;
using bridge_detail::ForwardingQueue;

bool same_secret(std::string_view a, std::string_view b) {
    return !a.empty() && security::constant_time_equal(a, b);
}

std::string cookie_value(const std::string& header, std::string_view name) {
    std::size_t pos = 0;
    while (pos < header.size()) {
        std::size_t end = header.find(';', pos);
        if (end == std::string::npos) end = header.size();
        std::string_view part(header.data() + pos, end - pos);
        while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
        if (part.size() > name.size() && part.substr(0, name.size()) == name && part[name.size()] == '=')
            return std::string(part.substr(name.size() + 1));
        pos = end + 1;
    }
    return {};
}

// What a browser sees when it opens the address without the launch token (a bookmark, or a tab
// left open across a restart, which makes a new token). Both interface languages, since the
// page's own language setting cannot be read without the token.
constexpr std::string_view kNeedsTokenPage = R"(<!doctype html>
<html lang="zh-CN"><head><meta charset="utf-8"><meta name="viewport" content="width=device-width, initial-scale=1">
<title>Kestrune</title>
<style>body{font-family:system-ui,"Noto Sans CJK SC",sans-serif;max-width:34rem;margin:12vh auto;padding:0 1.5rem;color:#1f2328;line-height:1.6}
h1{font-size:1.25rem;margin:0 0 .5rem}p{margin:0 0 .5rem}section+section{margin-top:2rem;padding-top:1.5rem;border-top:1px solid #d0d7de}
code{background:#f3f4f6;padding:0 .3rem;border-radius:4px}</style></head>
<body data-testid="needs-token">
<section lang="zh-CN"><h1>请通过 Kestrune 给出的地址打开</h1>
<p>Kestrune 每次启动都会输出一个新的地址，例如 <code>http://127.0.0.1:端口/?token=…</code>。</p>
<p>请复制 Kestrune 本次启动时输出的完整地址，在浏览器中打开。重新启动后，旧的地址和已打开的页面都会失效。</p></section>
<section lang="en-US"><h1>Open the address Kestrune printed</h1>
<p>Each time Kestrune starts it prints a new address, such as <code>http://127.0.0.1:port/?token=…</code>.</p>
<p>Copy the full address Kestrune printed when it last started and open it in your browser. After a restart, older addresses and pages that were already open no longer work.</p></section>
</body></html>
)";

std::string error_body(std::string_view text) {
    return core::json::dump(nlohmann::json{{"error", std::string(text)}});
}

std::optional<uint16_t> read_recorded_port(const std::filesystem::path& file) {
    std::ifstream in(file);
    if (!in) return std::nullopt;
    auto doc = nlohmann::json::parse(in, nullptr, false);
    if (doc.is_discarded() || !doc.is_object() || !doc.contains("port") || !doc["port"].is_number_unsigned())
        return std::nullopt;
    auto port = doc["port"].get<uint64_t>();
    if (port == 0 || port > 65535) return std::nullopt;
    return static_cast<uint16_t>(port);
}

core::Status record_port(const std::filesystem::path& file, uint16_t port) {
    const std::string text = nlohmann::json{{"port", port}}.dump(2) + "\n";
    if (auto written = platform::write_file_atomically(file, text, 0600); !written)
        return core::fail("cannot write " + file.string() + ": " + written.error().message());
    return core::ok();
}

// The status and text refusing a request body the bridge will not read, if any.
std::optional<std::pair<int, std::string>> body_size_refusal(const httplib::Request& req) {
    if (req.has_header("Transfer-Encoding") && req.get_header_value("Transfer-Encoding") != "identity")
        return std::pair{411, std::string(kBodyLengthRequiredText)};
    if (!req.has_header("Content-Length")) return std::nullopt;
    const std::string text = req.get_header_value("Content-Length");
    uint64_t length = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
    if (ec != std::errc() || end != text.data() + text.size() || length > kMaxRequestBodyBytes)
        return std::pair{413, std::string(kBodyTooLargeText)};
    return std::nullopt;
}

}  // namespace

std::string new_bridge_token() {
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        // Without the system generator there is no safe token: refuse to serve.
        std::abort();
    }
    return core::hex_encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

struct Bridge::Impl {
    Impl(Dispatcher& d, EventBus& e, BridgeOptions o) : dispatcher(d), events(e), options(std::move(o)) {}

    Dispatcher& dispatcher;
    EventBus& events;
    BridgeOptions options;
    bridge_detail::BridgeServer server;
    std::shared_ptr<ConnectionThreads> threads;
    std::thread listen_thread;
    uint16_t port = 0;
    // The socket the last bind made: the listening one once bind_port has succeeded.
    int listen_socket = -1;
    std::string token;
    std::string expected_host;
    std::string expected_origin;
    std::string cookie;
    std::atomic<bool> stopping{false};
    std::mutex wait_mu;
    std::condition_variable stop_signal;
    ShellPluginOptions plugin_options;
    const AssetSource* assets = nullptr;

    core::Status bind_port();
    void install_routes();
    httplib::Server::HandlerResponse guard(const httplib::Request& req, httplib::Response& res);
    void refuse_unauthorized(const httplib::Request& req, httplib::Response& res);
    void handle_invoke(const httplib::Request& req, httplib::Response& res);
    void handle_events(const httplib::Request& req, httplib::Response& res);
    void handle_asset(const httplib::Request& req, httplib::Response& res);
    void handle_workspace_image(const httplib::Request& req, httplib::Response& res);
    void emit_reply(const std::string& stream, const std::string& id, CommandReply reply);
};

core::Status Bridge::Impl::bind_port() {
    auto bind_exact = [&](uint16_t p) { return server.bind_to_port(kLoopbackHost, p); };
    auto bind_any = [&]() -> int { return server.bind_to_any_port(kLoopbackHost); };
    if (options.port) {
        if (*options.port == 0) {
            int p = bind_any();
            if (p <= 0) return core::fail("cannot listen on 127.0.0.1");
            port = static_cast<uint16_t>(p);
            return core::ok();
        }
        if (!bind_exact(*options.port)) return core::fail("port " + std::to_string(*options.port) + " is busy");
        port = *options.port;
        return core::ok();
    }
    // The page's local storage belongs to its origin, so the port is kept from run to run.
    const auto file = options.app_data_dir / kBridgeFile;
    auto recorded = options.app_data_dir.empty() ? std::nullopt : read_recorded_port(file);
    if (recorded && bind_exact(*recorded)) {
        port = *recorded;
        return core::ok();
    }
    int p = bind_any();
    if (p <= 0) return core::fail("cannot listen on 127.0.0.1");
    port = static_cast<uint16_t>(p);
    if (recorded)
        core::log::warn(kBridgeTarget, "Bridge port was busy; a new port was taken",
                        {{"old_port", static_cast<int>(*recorded)}, {"port", static_cast<int>(port)}});
    if (!options.app_data_dir.empty()) {
        auto written = record_port(file, port);
        if (!written)
            core::log::warn(kBridgeTarget, "Bridge port not recorded", {{"error", written.error().full_text()}});
    }
    return core::ok();
}

httplib::Server::HandlerResponse Bridge::Impl::guard(const httplib::Request& req, httplib::Response& res) {
    using HR = httplib::Server::HandlerResponse;
    // A page from another site (or a rebinding host name) never reaches a command.
    if (req.get_header_value("Host") != expected_host ||
        (req.has_header("Origin") && req.get_header_value("Origin") != expected_origin)) {
        res.status = 403;
        res.set_content(error_body("forbidden"), "application/json");
        return HR::Handled;
    }
    if (req.method == "GET" && req.has_param("token")) {
        if (!same_secret(req.get_param_value("token"), token)) {
            refuse_unauthorized(req, res);
            return HR::Handled;
        }
        // The tokenised first load: remember the token in a cookie the page's scripts cannot
        // read, and drop it from the address.
        res.status = 302;
        res.set_header("Set-Cookie", cookie + "=" + token + "; Path=/; HttpOnly; SameSite=Strict");
        res.set_header("Location", "/");
        res.set_header("Cache-Control", "no-store");
        return HR::Handled;
    }
    const std::string auth = req.get_header_value("Authorization");
    const bool bearer = auth.starts_with("Bearer ") && same_secret(std::string_view(auth).substr(7), token);
    if (!bearer && !same_secret(cookie_value(req.get_header_value("Cookie"), cookie), token)) {
        refuse_unauthorized(req, res);
        return HR::Handled;
    }
    // The body is judged by its declared size before a byte of it is read; a body of unknown
    // size could not be, so it is refused as well. The connection closes, unread body and all.
    if (auto refusal = body_size_refusal(req)) {
        res.status = refusal->first;
        res.set_header("Connection", "close");
        res.set_content(error_body(refusal->second), "application/json");
        return HR::Handled;
    }
    return HR::Unhandled;
}

void Bridge::Impl::refuse_unauthorized(const httplib::Request& req, httplib::Response& res) {
    res.status = 401;
    res.set_header("Cache-Control", "no-store");
    // Commands and the event stream are read by scripts: they keep the JSON refusal. A page load
    // gets a short explanation a person can act on.
    const bool page_load = req.method == "GET" && req.path != "/events" && !req.path.starts_with("/invoke/");
    if (!page_load) {
        res.set_content(error_body("unauthorized"), "application/json");
        return;
    }
    res.set_header("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'");
    res.set_content(std::string(kNeedsTokenPage), "text/html; charset=utf-8");
}

void Bridge::Impl::emit_reply(const std::string& stream, const std::string& id, CommandReply reply) {
    std::string head = "{\"id\":" + core::json::dump(nlohmann::json(id));
    std::string payload;
    if (reply.ok) {
        // The value's own text becomes the payload: the head goes in front of it in place, so a
        // large answer is not copied into a second buffer.
        head += ",\"ok\":true,\"value\":";
        payload = std::move(reply.value_json);
        payload.insert(0, head);
        payload += '}';
    } else {
        payload = head + ",\"ok\":false,\"error\":" + core::json::dump(nlohmann::json(reply.error)) + "}";
    }
    // Only the calling page's stream: a reply may carry a secret (a revealed key) that no other
    // open page should receive. A page whose stream has closed has given up on its calls.
    (void)events.emit_serialized_to(stream, kReplyEvent, std::move(payload));
}

void Bridge::Impl::handle_invoke(const httplib::Request& req, httplib::Response& res) {
    const std::string name = req.matches[1];
    const std::string call_id = req.get_header_value(kCallHeader);
    const std::string stream = req.get_header_value(kStreamHeader);
    if (!call_id.empty() && !events.has_stream(stream)) {
        // Nothing is dispatched: the reply would have no stream to go to.
        if (stopping.load()) {
            // The stop closed every stream, the caller's with it, and that stream's end already
            // tells the page its waiting calls get no reply. A call that raced the stop is
            // dropped like one the stop cut short, not refused as a fault of the page.
            res.status = 202;
            return;
        }
        res.status = 400;
        res.set_content(error_body(kNoReplyStreamText), "application/json");
        return;
    }
    const bool is_json = !req.get_header_value("Content-Type").starts_with("application/octet-stream");
    Invocation invocation{req.body, is_json};

    auto answer_now = [&](CommandReply reply) {
        if (!call_id.empty()) {
            emit_reply(stream, call_id, std::move(reply));
            res.status = 202;
            return;
        }
        res.status = reply.ok ? 200 : 400;
        // The reply's text is the body that is sent, moved rather than copied.
        res.body = reply.ok ? std::move(reply.value_json) : error_body(reply.error);
        res.set_header("Content-Type", "application/json");
    };

    if (name.starts_with("plugin:")) {
        if (dispatcher.locked_out(name)) {
            answer_now(CommandReply{false, {}, std::string(kLockedText)});
            return;
        }
        nlohmann::json args = invocation.body.empty() || !is_json
                                  ? nlohmann::json()
                                  : nlohmann::json::parse(invocation.body, nullptr, false);
        if (args.is_discarded()) args = nlohmann::json();
        auto result = invoke_shell_plugin(name, args, events, plugin_options);
        answer_now(result ? CommandReply{true, core::json::dump(*result), {}}
                          : CommandReply{false, {}, result.error().full_text()});
        return;
    }

    if (!call_id.empty()) {
        // The page's form: answer at once, deliver the reply on its event stream.
        if (!dispatcher.dispatch(name, std::move(invocation),
                                 [this, stream, call_id](CommandReply reply) { emit_reply(stream, call_id, reply); }))
            emit_reply(stream, call_id, CommandReply{false, {}, Dispatcher::not_found_text(name)});
        res.status = 202;
        return;
    }

    // A caller that waits on this connection for the answer: the body runs right here, on the
    // connection's own thread, instead of being handed to the task pool and waited for.
    std::optional<CommandReply> answer;
    if (!dispatcher.dispatch_here(name, std::move(invocation),
                                  [&answer](CommandReply reply) { answer = std::move(reply); })) {
        answer_now(CommandReply{false, {}, Dispatcher::not_found_text(name)});
        return;
    }
    if (!answer) answer = CommandReply{false, {}, "command body did not reply"};
    answer_now(std::move(*answer));
}

void Bridge::Impl::handle_events(const httplib::Request& req, httplib::Response& res) {
    // Registered before the response starts, so a command sent once the stream is open can rely
    // on its events reaching this page. The page names its stream so its calls' replies come
    // back here alone.
    auto listener = events.subscribe(req.get_param_value(kStreamParam));
    res.set_header("Cache-Control", "no-cache");
    res.set_header("X-Accel-Buffering", "no");
    auto keep_alive = options.keep_alive;
    auto gather = options.event_gather;
    auto opened = std::make_shared<bool>(false);
    res.set_chunked_content_provider(
        "text/event-stream",
        [listener, keep_alive, gather, opened](size_t, httplib::DataSink& sink) {
            if (!*opened) {
                *opened = true;
                static constexpr std::string_view hello = ": connected\n\n";
                return sink.write(hello.data(), hello.size());
            }
            std::vector<std::shared_ptr<const std::string>> batch;
            switch (listener->next(batch, keep_alive, gather)) {
                case EventListener::Next::event: {
                    // Small events go out together in one write. A large one is written in slices
                    // straight from its own buffer: each write is copied into a chunk, so a whole
                    // file in a reply would otherwise be held several times over.
                    static constexpr std::size_t kSlice = 64 * 1024;
                    std::string out;
                    for (const auto& e : batch) {
                        out += "data: ";
                        if (e->size() <= kSlice) {
                            out += *e;
                            out += "\n\n";
                            continue;
                        }
                        if (!sink.write(out.data(), out.size())) return false;
                        out.clear();
                        for (std::size_t at = 0; at < e->size(); at += kSlice) {
                            const std::size_t n = std::min(kSlice, e->size() - at);
                            if (!sink.write(e->data() + at, n)) return false;
                        }
                        out += "\n\n";
                    }
                    return out.empty() || sink.write(out.data(), out.size());
                }
                case EventListener::Next::timeout: {
                    static constexpr std::string_view ping = ": keep-alive\n\n";
                    return sink.write(ping.data(), ping.size());
                }
                case EventListener::Next::closed:
                    // Fell behind: drop the connection so the page reconnects. Shutdown: end cleanly.
                    if (listener->overflowed()) return false;
                    sink.done();
                    return true;
            }
            return false;
        },
        [this, listener](bool) { events.unsubscribe(listener); });
}

void Bridge::Impl::handle_asset(const httplib::Request& req, httplib::Response& res) {
    auto served = serve_asset(*assets, req.path);
    res.status = served.status;
    if (served.content_security_policy) res.set_header("Content-Security-Policy", *served.content_security_policy);
    res.set_content(std::move(served.body), served.content_type.c_str());
}

void Bridge::Impl::handle_workspace_image(const httplib::Request& req, httplib::Response& res) {
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Cache-Control", "no-store");
    const auto roots = options.workspace_roots ? options.workspace_roots() : std::vector<tools::WorkspaceRoot>{};
    auto image = tools::open_workspace_image(req.get_param_value("path"), roots);
    if (!image) {
        // Every refusal looks the same, so the route tells nothing about files it does not serve.
        res.status = 404;
        res.set_content("not found", "text/plain");
        return;
    }
    // Streamed from the open file a piece at a time: no copy of the whole picture is ever held.
    res.set_content_provider(static_cast<std::size_t>(image->size), image->content_type,
                             [file = image->file](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 char piece[64 * 1024];
                                 const long n = file->read_at(offset, piece, std::min(length, sizeof piece));
                                 if (n <= 0) return false;  // the file shrank or failed: the answer is cut off
                                 return sink.write(piece, static_cast<std::size_t>(n));
                             });
}

void Bridge::Impl::install_routes() {
    server.set_pre_routing_handler(
        [this](const httplib::Request& req, httplib::Response& res) { return guard(req, res); });
    server.Post(R"(/invoke/([\s\S]+))",
                [this](const httplib::Request& req, httplib::Response& res) { handle_invoke(req, res); });
    server.Get("/events", [this](const httplib::Request& req, httplib::Response& res) { handle_events(req, res); });
    server.Get(std::string(kWorkspaceImageRoute),
               [this](const httplib::Request& req, httplib::Response& res) { handle_workspace_image(req, res); });
    server.Get(R"([\s\S]*)", [this](const httplib::Request& req, httplib::Response& res) { handle_asset(req, res); });
}

Bridge::Bridge(Dispatcher& dispatcher, EventBus& events, BridgeOptions options)
    : impl_(std::make_unique<Impl>(dispatcher, events, std::move(options))) {}

Bridge::~Bridge() {
    stop();
}

core::Status Bridge::start() {
    auto& s = *impl_;
    s.token = s.options.token.empty() ? new_bridge_token() : s.options.token;
    s.assets = s.options.assets ? s.options.assets : &EmbeddedAssets::instance();
    s.plugin_options.has_window = s.options.has_window;
    s.plugin_options.home_dir = s.options.home_dir;
    s.plugin_options.open_with_default = s.options.open_with_default;
    s.plugin_options.file_dialog = s.options.file_dialog;
    const std::size_t max_connections = std::max<std::size_t>(1, s.options.max_connections);
    s.threads = std::make_shared<ConnectionThreads>(max_connections);
    s.server.new_task_queue = [threads = s.threads] { return new ForwardingQueue(threads); };
    // No SO_REUSEPORT: two instances must never share a port.
    s.server.set_socket_options([&s](socket_t sock) {
        s.listen_socket = sock;
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        // Inherited by accepted connections: small replies go out at once instead of waiting
        // for the peer's delayed acknowledgement.
        ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    });
    s.server.set_keep_alive_max_count(1000);
    // An idle kept-alive connection holds the server's stop for up to this long.
    s.server.set_keep_alive_timeout(1);
    s.server.set_payload_max_length(kMaxRequestBodyBytes);
    s.server.set_idle_interval(0, 100000);
    TRY(s.bind_port());
    // The library listens with a queue of 5 connections not yet accepted. A page opens several
    // at once, and a connection beyond the queue is dropped and only tried again by the client a
    // second later; the system's largest queue keeps every one of them.
    if (::listen(s.listen_socket, SOMAXCONN) != 0)
        core::log::warn(kBridgeTarget, "Bridge keeps the library's short connection queue",
                        {{"error", std::string(std::strerror(errno))}});
    s.expected_host = std::string(kLoopbackHost) + ":" + std::to_string(s.port);
    s.expected_origin = "http://" + s.expected_host;
    s.cookie = "kestrune_token_" + std::to_string(s.port);
    s.install_routes();
    s.listen_thread = std::thread([&s] {
        if (!s.server.listen_after_bind())
            if (!s.stopping.load()) core::log::error(kBridgeTarget, "Bridge stopped listening unexpectedly");
    });
    // The server only honours stop() once its loop runs, and this version has no ready signal:
    // wait for it here, so a stop right after start cannot be lost.
    for (int i = 0; i < 5000 && !s.server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    core::log::info(kBridgeTarget, "Bridge listening", {{"port", static_cast<int>(s.port)}});
    return core::ok();
}

void Bridge::stop() {
    auto& s = *impl_;
    if (s.stopping.exchange(true)) return;
    if (!s.listen_thread.joinable()) return;
    // Wake every event stream first, so their connections can end before the server closes.
    s.events.close_all();
    s.server.stop();
    s.listen_thread.join();
    core::log::info(kBridgeTarget, "Bridge stopped", {{"port", static_cast<int>(s.port)}});
}

uint16_t Bridge::port() const {
    return impl_->port;
}
const std::string& Bridge::token() const {
    return impl_->token;
}
std::string Bridge::address() const {
    return "http://127.0.0.1:" + std::to_string(impl_->port) + "/?token=" + impl_->token;
}
std::string Bridge::cookie_name() const {
    return impl_->cookie;
}
std::size_t Bridge::open_connections() const {
    return impl_->threads ? impl_->threads->active() : 0;
}

}  // namespace kestrune::desktop
