#include "desktop/bridge.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <list>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include "core/ascii.hpp"
#include "core/hex.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/random.hpp"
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
// JSON answers name their charset (JSON is UTF-8). Said so, the HTTP library also leaves them as
// they are: it compresses a body typed exactly "application/json" for every request that accepts
// brotli, at brotli's slowest level, which on loopback costs far more than it saves.
constexpr const char* kJsonType = "application/json; charset=utf-8";
// Where the page fetches pictures that lie in a workspace folder.
constexpr std::string_view kWorkspaceImageRoute = "/workspace-image";
}  // namespace

namespace bridge_detail {

// What a request head may hold (a line's length counts its CRLF). Every local process can
// connect, so these are enforced while the head is read, before the token is checked: a line is
// cut off at its limit, not after it ends.
constexpr std::size_t kMaxRequestLine = 8 * 1024;
constexpr std::size_t kMaxHeaderLine = 8 * 1024;
constexpr std::size_t kMaxHeaderLines = 100;
constexpr std::size_t kMaxHead = 64 * 1024;
// A head that has begun must be whole within this time.
constexpr auto kHeadDeadline = std::chrono::seconds(5);
// A connection that has not yet shown the token may be dropped for a newer one once it has had
// this long to send its head.
constexpr auto kEvictAfter = std::chrono::milliseconds(100);
// After refusing a request whose body is left unread, the bridge stops sending and reads and
// drops what the client still sends, up to these limits, so that a client which writes its whole
// body before reading sees the refusal instead of a reset connection.
constexpr std::size_t kDrainBytes = 64 * 1024 * 1024;
constexpr auto kDrainTime = std::chrono::seconds(2);

std::string refusal_text(int status, std::string_view reason, std::string_view error) {
    const std::string body = core::json::dump(nlohmann::json{{"error", std::string(error)}});
    return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
           "\r\nContent-Type: " + std::string(kJsonType) + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + body;
}

// Reads and drops what the peer still sends, within the drain limits, after this side has
// stopped sending.
void drain_and_close(int sock, std::size_t max_bytes, std::chrono::milliseconds max_time) {
    ::shutdown(sock, SHUT_WR);
    const auto until = std::chrono::steady_clock::now() + max_time;
    char sink[16 * 1024];
    for (std::size_t total = 0; total < max_bytes;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{sock, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        const ssize_t n = ::recv(sock, sink, std::min(sizeof sink, max_bytes - total), MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) break;
        total += static_cast<std::size_t>(n);
    }
    ::close(sock);
}

// The bridge's connection slots: a thread per connection, at most `max` at once (an open event
// stream holds its connection for as long as the page lives, so a fixed pool would run out and
// starve commands). Accept never waits for a slot: a connection beyond the limit is refused at
// once. Connections that have not yet shown the token may fill only part of the slots; when
// that part is full, the oldest of them is dropped for the newcomer, so idle or trickling
// connections can never keep the page's own calls out.
class ConnectionSlots final : public httplib::TaskQueue, public std::enable_shared_from_this<ConnectionSlots> {
public:
    explicit ConnectionSlots(std::size_t max) : max_(max), untrusted_max_(std::max<std::size_t>(1, max - max / 4)) {}

    void enqueue(std::function<void()> fn) override {
        std::list<Slot>::iterator slot;
        bool admitted = false;
        {
            std::lock_guard lock(mu_);
            if (untrusted_ >= untrusted_max_ || active_ >= max_) evict_oldest_locked();
            if (untrusted_ < untrusted_max_ && active_ < max_) {
                ++active_;
                ++untrusted_;
                ++threads_;
                slot = slots_.insert(slots_.end(), Slot{-1, std::chrono::steady_clock::now(), false, false});
                admitted = true;
            }
        }
        if (admitted) {
            try {
                std::thread([self = shared_from_this(), slot, fn]() mutable {
                    current_slot = &*slot;
                    current_owner = self.get();
                    fn();
                    fn = nullptr;
                    current_slot = nullptr;
                    current_owner = nullptr;
                    self->release(slot);
                }).detach();
                return;
            } catch (const std::system_error&) {
                // No thread to be had: the connection is refused like one beyond the limit.
                release(slot);
            }
        }
        // Refused on the accepting thread itself: the connection's handler sees the flag and only
        // answers 503 without waiting for anything.
        refusing_here = true;
        fn();
        refusing_here = false;
    }

    void shutdown() override {
        std::unique_lock lock(mu_);
        done_.wait(lock, [&] { return threads_ == 0; });
    }

    std::size_t active() const {
        std::lock_guard lock(mu_);
        return active_;
    }

    // On the accepting thread: whether the connection being handed over is refused.
    static bool refusing() { return refusing_here; }
    // On a connection's own thread: its socket may be shut down to drop it (until detached).
    static void attach(int sock) {
        with_current([sock](Slot& s) { s.sock = sock; });
    }
    static void detach() {
        with_current([](Slot& s) { s.sock = -1; });
    }
    // On a connection's own thread: a request on it showed the token.
    static void trust_current() {
        // Only the connection's own thread marks it, so it may look without the lock first.
        if (current_owner && !current_slot->trusted) current_owner->trust(*current_slot);
    }

private:
    struct Slot {
        int sock;
        std::chrono::steady_clock::time_point since;
        bool trusted;
        bool dropped;
    };

    template <class Change>
    static void with_current(Change change) {
        if (!current_owner) return;
        std::lock_guard lock(current_owner->mu_);
        change(*current_slot);
    }

    void trust(Slot& slot) {
        std::lock_guard lock(mu_);
        if (slot.trusted || slot.dropped) return;
        slot.trusted = true;
        --untrusted_;
    }

    void release(std::list<Slot>::iterator slot) {
        std::lock_guard lock(mu_);
        if (!slot->dropped) {
            --active_;
            if (!slot->trusted) --untrusted_;
        }
        slots_.erase(slot);
        --threads_;
        done_.notify_all();
    }

    // Drops the connection that has waited longest without showing the token, if it has had its
    // time; its thread sees the socket end and leaves. Its slot is free from now on.
    bool evict_oldest_locked() {
        const auto now = std::chrono::steady_clock::now();
        for (auto& slot : slots_) {
            if (slot.trusted || slot.dropped || slot.sock < 0) continue;
            if (now - slot.since < kEvictAfter) return false;  // the rest are newer still
            ::shutdown(slot.sock, SHUT_RDWR);
            slot.dropped = true;
            --active_;
            --untrusted_;
            return true;
        }
        return false;
    }

    static thread_local Slot* current_slot;
    static thread_local ConnectionSlots* current_owner;
    static thread_local bool refusing_here;

    const std::size_t max_;
    const std::size_t untrusted_max_;
    mutable std::mutex mu_;
    std::condition_variable done_;
    std::list<Slot> slots_;  // oldest first
    std::size_t active_ = 0;
    std::size_t untrusted_ = 0;
    std::size_t threads_ = 0;
};

thread_local ConnectionSlots::Slot* ConnectionSlots::current_slot = nullptr;
thread_local ConnectionSlots* ConnectionSlots::current_owner = nullptr;
thread_local bool ConnectionSlots::refusing_here = false;

// The server deletes its queue when it stops listening; the bridge keeps the real one.
class ForwardingQueue final : public httplib::TaskQueue {
public:
    explicit ForwardingQueue(std::shared_ptr<ConnectionSlots> slots) : slots_(std::move(slots)) {}
    void enqueue(std::function<void()> fn) override { slots_->enqueue(std::move(fn)); }
    void shutdown() override { slots_->shutdown(); }

private:
    std::shared_ptr<ConnectionSlots> slots_;
};

// How the head read so far stands.
enum class HeadState { incomplete, complete, line_too_long, header_too_long, too_large, malformed };

bool is_token_char(unsigned char c) {
    return std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// METHOD SP TARGET SP HTTP/1.x, with a method the request handling knows.
bool valid_request_line(std::string_view line) {
    const auto first = line.find(' ');
    const auto last = line.rfind(' ');
    if (first == std::string_view::npos || first == last || first == 0 || last == first + 1) return false;
    const auto method = line.substr(0, first);
    const auto target = line.substr(first + 1, last - first - 1);
    const auto version = line.substr(last + 1);
    static constexpr std::string_view kMethods[] = {"GET",     "HEAD",    "POST",  "PUT",  "DELETE",
                                                    "CONNECT", "OPTIONS", "TRACE", "PATCH"};
    if (std::find(std::begin(kMethods), std::end(kMethods), method) == std::end(kMethods)) return false;
    if (version != "HTTP/1.1" && version != "HTTP/1.0") return false;
    return std::none_of(target.begin(), target.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u == 0x7f;
    });
}

// A connection's socket as the server reads and writes it. Kept apart from the library's own so
// that a request head is read under its limits, and an answer costs the peer one wake: the
// response head is held back and leaves in the same send as the body (or the first chunk of a
// stream) that follows it, and a request that is already there is read without first polling for
// it. Whatever is held goes out before any read, so a client waiting for "100 Continue" is never
// kept waiting.
class ConnectionStream final : public httplib::Stream {
public:
    ConnectionStream(int sock, int read_timeout_ms, int write_timeout_ms)
        : sock_(sock), read_timeout_ms_(read_timeout_ms), write_timeout_ms_(write_timeout_ms) {}

    // The next small write is a response head: hold it until the body follows or the response
    // ends.
    void hold_next_write() {
        hold_next_ = true;
        awaiting_head_ = true;
        status_ = 0;
        closing_ = false;
    }
    // The answer just written said it closes the connection: nothing after it on the connection
    // may be taken for a request.
    bool closing() const { return closing_; }
    // The answer refused the request and closes the connection: the request's body may still be
    // on its way.
    bool refused_and_closing() const { return closing_ && status_ >= 400; }
    bool has_buffered() const { return at_ < end_; }

    // Starts reading the next request's head (which may already be partly buffered).
    void begin_head() {
        scanned_ = 0;
        lines_ = 0;
        framing_seen_ = 0;
    }
    std::size_t head_bytes() const { return end_ - at_; }

    // Checks the bytes of the head read so far against the limits, line by line as they come.
    HeadState scan_head() {
        for (;;) {
            const char* p = buffer_.data() + at_;
            const std::size_t n = end_ - at_;
            const std::size_t line_limit = lines_ == 0 ? kMaxRequestLine : kMaxHeaderLine;
            const void* lf = std::memchr(p + scanned_, '\n', n - scanned_);
            if (lf == nullptr) {
                if (n - scanned_ > line_limit)
                    return lines_ == 0 ? HeadState::line_too_long : HeadState::header_too_long;
                if (n >= kMaxHead) return HeadState::too_large;
                return HeadState::incomplete;
            }
            const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(lf) - p);
            if (end == scanned_ || p[end - 1] != '\r') return HeadState::malformed;
            const std::string_view line(p + scanned_, end - 1 - scanned_);
            if (end + 1 - scanned_ > line_limit)
                return lines_ == 0 ? HeadState::line_too_long : HeadState::header_too_long;
            if (end + 1 > kMaxHead) return HeadState::too_large;
            if (lines_ == 0 && line.empty()) {
                // An empty line before a request (after a previous body) is passed over.
                at_ += end + 1;
                continue;
            }
            scanned_ = end + 1;
            if (lines_ > 0 && line.empty()) return HeadState::complete;
            if (lines_ == 0 ? !valid_request_line(line) : !valid_header_line(line)) return HeadState::malformed;
            if (++lines_ > kMaxHeaderLines + 1) return HeadState::too_large;
        }
    }

    // Waits up to `slice_ms` for more of the connection's bytes and reads what has come into the
    // buffer, in one system call rather than a poll and then a read: 1 when bytes came, 0 when
    // none came in time, -1 when the peer closed or the connection failed.
    int receive_more(int slice_ms) {
        if (slice_ms != receive_slice_ms_) {
            timeval slice{slice_ms / 1000, (slice_ms % 1000) * 1000};
            if (::setsockopt(sock_, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice) != 0) return -1;
            receive_slice_ms_ = slice_ms;
        }
        make_room();
        const ssize_t n = receive(buffer_.data() + end_, buffer_.size() - end_, 0);
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
        if (n == 0) return -1;
        end_ += static_cast<std::size_t>(n);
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

    // Answers with a refusal of the bridge's own and says the connection closes.
    void refuse(int status, std::string_view reason, std::string_view error) {
        const std::string text = refusal_text(status, reason, error);
        iovec part{const_cast<char*>(text.data()), text.size()};
        send_all(&part, 1);
        status_ = status;
        closing_ = true;
    }

    bool is_readable() const override { return wait_for(POLLIN, read_timeout_ms_); }
    // Asked before each piece of a streamed answer, which may take its time to come: the head
    // leaves now rather than waiting for it.
    bool is_writable() const override { return flush() && wait_for(POLLOUT, write_timeout_ms_) && peer_open(); }

    ssize_t read(char* ptr, size_t size) override {
        if (!flush()) return -1;
        if (at_ < end_) {
            const size_t n = std::min(size, end_ - at_);
            std::memcpy(ptr, buffer_.data() + at_, n);
            at_ += n;
            return static_cast<ssize_t>(n);
        }
        // Small reads go through the buffer; a large body is read straight into place.
        at_ = end_ = 0;
        const bool buffered = size < kSmallRead;
        if (buffered && buffer_.size() < kSmallRead) buffer_.resize(kSmallRead);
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
        at_ = give;
        end_ = got;
        return static_cast<ssize_t>(give);
    }

    ssize_t write(const char* ptr, size_t size) override {
        static constexpr size_t kMaxHeld = 16 * 1024;
        if (awaiting_head_) note_head(std::string_view(ptr, size));
        if (hold_next_ && size <= kMaxHeld) {
            // An interim answer ("100 Continue") leaves at the next read; the final head after it
            // is held again.
            hold_next_ = status_ >= 100 && status_ < 200;
            held_.append(ptr, size);
            return static_cast<ssize_t>(size);
        }
        hold_next_ = false;
        // A peer whose connection has failed is noticed before writing a piece of a streamed
        // answer to it, so an event stream to a closed page ends at its next writes. A peer that
        // has only stopped sending still reads: its answer goes on. A whole answer (its held head
        // with its body) goes without the check.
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
    static constexpr size_t kSmallRead = 4096;

    // A header line: a field name of token characters, a colon, and a value without control
    // characters. Content-Length, Transfer-Encoding and Host say how the request is framed and
    // for whom: each may come once.
    bool valid_header_line(std::string_view line) {
        const auto colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) return false;
        const auto name = line.substr(0, colon);
        if (!std::all_of(name.begin(), name.end(), [](char c) { return is_token_char(static_cast<unsigned char>(c)); }))
            return false;
        const auto value = line.substr(colon + 1);
        if (std::any_of(value.begin(), value.end(), [](char c) {
                const auto u = static_cast<unsigned char>(c);
                return (u < 0x20 && u != '\t') || u == 0x7f;
            }))
            return false;
        static constexpr std::string_view kFraming[] = {"content-length", "transfer-encoding", "host"};
        const std::string lowered = core::ascii_lower(name);
        for (unsigned i = 0; i < std::size(kFraming); ++i) {
            if (lowered != kFraming[i]) continue;
            if (framing_seen_ & (1u << i)) return false;
            framing_seen_ |= 1u << i;
        }
        return true;
    }

    // Room at the buffer's end for more of a head: what is unread moves to the front, and the
    // buffer grows up to the head limit.
    void make_room() {
        if (at_ > 0) {
            std::memmove(buffer_.data(), buffer_.data() + at_, end_ - at_);
            end_ -= at_;
            at_ = 0;
        }
        if (buffer_.size() - end_ < kSmallRead / 2) {
            const size_t grown = std::min(std::max<size_t>(buffer_.size() * 2, kSmallRead), kMaxHead + kSmallRead);
            if (grown > buffer_.size()) buffer_.resize(grown);
        }
    }

    void note_head(std::string_view head) {
        if (!head.starts_with("HTTP/1.") || head.size() < 12) return;
        status_ = std::atoi(std::string(head.substr(9, 3)).c_str());
        if (status_ >= 200) awaiting_head_ = false;
        const auto end = head.find("\r\n\r\n");
        const auto fields = end == std::string_view::npos ? head : head.substr(0, end + 2);
        closing_ = fields.find("\r\nConnection: close\r\n") != std::string_view::npos;
    }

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

    // False once the connection has failed or is closed both ways. A peer that has only shut its
    // sending side (its end-of-file read) is still there to read the answer.
    bool peer_open() const {
        pollfd p{sock_, POLLOUT, 0};
        if (::poll(&p, 1, 0) <= 0) return true;
        return (p.revents & (POLLERR | POLLHUP)) == 0;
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
    // What has been read of the connection and not yet taken: bytes [at_, end_).
    std::vector<char> buffer_ = std::vector<char>(kSmallRead);
    size_t at_ = 0;
    size_t end_ = 0;
    // The head being read: how far it has been checked, its lines so far, the framing headers seen.
    size_t scanned_ = 0;
    size_t lines_ = 0;
    unsigned framing_seen_ = 0;
    // The receive limit set on the socket for the waits between requests (0: the library's own).
    int receive_slice_ms_ = 0;
    mutable bool hold_next_ = false;
    mutable std::string held_;
    bool awaiting_head_ = false;
    int status_ = 0;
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
// the connection), run over the stream above, with each head read whole under its limits before
// the library parses it.
class BridgeServer final : public httplib::Server {
private:
    bool process_and_close_socket(socket_t sock) override {
        if (ConnectionSlots::refusing()) {
            // Refused on the accepting thread: a short answer that never waits, whatever the
            // client has sent meanwhile dropped.
            const std::string text = refusal_text(503, "Service Unavailable", "too many connections");
            (void)::send(sock, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);  // best effort: refused anyway
            drain_and_close(sock, 64 * 1024, std::chrono::milliseconds(0));
            return false;
        }
        ConnectionSlots::attach(sock);
        const auto ms = [](time_t sec, time_t usec) { return static_cast<int>(sec * 1000 + usec / 1000); };
        ConnectionStream stream(sock, ms(read_timeout_sec_, read_timeout_usec_),
                                ms(write_timeout_sec_, write_timeout_usec_));
        bool ok = false;
        // A new connection's first request may take as long as any read: a client on a busy
        // machine can connect and send a moment later. The keep-alive time is the idle time
        // allowed between requests.
        auto patience = std::chrono::milliseconds(ms(read_timeout_sec_, read_timeout_usec_));
        for (size_t left = keep_alive_max_count_; left > 0; --left) {
            stream.hold_next_write();
            if (!next_head(stream, patience)) break;
            patience = std::chrono::seconds(keep_alive_timeout_sec_);
            bool closed = false;
            ok = process_request(stream, left == 1, closed, nullptr);
            if (!stream.flush()) ok = false;
            if (!ok || closed || stream.closing()) break;
        }
        ConnectionSlots::detach();
        if (stream.refused_and_closing()) {
            drain_and_close(sock, kDrainBytes, kDrainTime);
        } else {
            ::shutdown(sock, SHUT_RDWR);
            ::close(sock);
        }
        return ok;
    }

    // Reads the connection's next request head whole, checking it as it comes; true when it is
    // there for the library to parse. False when none came within `patience`, the peer closed,
    // the server is stopping, or the head broke a limit (which is answered here, closing the
    // connection).
    bool next_head(ConnectionStream& stream, std::chrono::milliseconds patience) const {
        stream.begin_head();
        const auto idle_until = std::chrono::steady_clock::now() + patience;
        std::optional<std::chrono::steady_clock::time_point> head_until;
        for (;;) {
            if (stream.has_buffered()) {
                switch (stream.scan_head()) {
                    case HeadState::complete:
                        return svr_sock_ != INVALID_SOCKET;
                    case HeadState::incomplete:
                        break;
                    case HeadState::line_too_long:
                        stream.refuse(414, "URI Too Long", "request line is longer than 8 KiB");
                        return false;
                    case HeadState::header_too_long:
                        stream.refuse(431, "Request Header Fields Too Large",
                                      "request header line is longer than 8 KiB");
                        return false;
                    case HeadState::too_large:
                        stream.refuse(431, "Request Header Fields Too Large",
                                      "request head is larger than 64 KiB or has more than 100 header lines");
                        return false;
                    case HeadState::malformed:
                        stream.refuse(400, "Bad Request", "malformed request head");
                        return false;
                }
            }
            if (svr_sock_ == INVALID_SOCKET) return false;
            const auto now = std::chrono::steady_clock::now();
            if (stream.has_buffered() && !head_until) head_until = now + kHeadDeadline;
            if (head_until && now > *head_until) {
                stream.refuse(408, "Request Timeout", "request head did not arrive in time");
                return false;
            }
            if (!head_until && now > idle_until) return false;
            // Short slices, so a stop is seen.
            if (stream.receive_more(head_until ? 50 : 10) < 0) return false;
        }
    }
};

}  // namespace bridge_detail

namespace {
using bridge_detail::ConnectionSlots;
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
    // Straight from the kernel: OpenSSL's generator would be set up for this one draw on the way
    // to the first answer.
    unsigned char bytes[32];
    if (!core::fill_random(bytes, sizeof bytes)) {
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
    std::shared_ptr<ConnectionSlots> threads;
    std::thread listen_thread;
    // Set once the library's accept loop has returned (or failed to start).
    std::atomic<bool> listen_ended{false};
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
        // A refused request's body is left unread: the connection closes with it.
        res.set_header("Connection", "close");
        res.set_content(error_body("forbidden"), kJsonType);
        return HR::Handled;
    }
    if (req.method == "GET" && req.has_param("token")) {
        if (!same_secret(req.get_param_value("token"), token)) {
            refuse_unauthorized(req, res);
            return HR::Handled;
        }
        // The tokenised first load: remember the token in a cookie the page's scripts cannot
        // read, and drop it from the address.
        ConnectionSlots::trust_current();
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
    ConnectionSlots::trust_current();
    // The body is judged by its declared size before a byte of it is read; a body of unknown
    // size could not be, so it is refused as well. The connection closes, unread body and all.
    if (auto refusal = body_size_refusal(req)) {
        res.status = refusal->first;
        res.set_header("Connection", "close");
        res.set_content(error_body(refusal->second), kJsonType);
        return HR::Handled;
    }
    return HR::Unhandled;
}

void Bridge::Impl::refuse_unauthorized(const httplib::Request& req, httplib::Response& res) {
    res.status = 401;
    res.set_header("Cache-Control", "no-store");
    res.set_header("Connection", "close");
    // Commands and the event stream are read by scripts: they keep the JSON refusal. A page load
    // gets a short explanation a person can act on.
    const bool page_load = req.method == "GET" && req.path != "/events" && !req.path.starts_with("/invoke/");
    if (!page_load) {
        res.set_content(error_body("unauthorized"), kJsonType);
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
        res.set_content(error_body(kNoReplyStreamText), kJsonType);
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
        res.set_header("Content-Type", kJsonType);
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
    auto served = std::make_shared<ServedAsset>(
        serve_asset(*assets, req.path, accepts_brotli(req.get_header_value("Accept-Encoding"))));
    res.status = served->status;
    if (served->content_security_policy) res.set_header("Content-Security-Policy", *served->content_security_policy);
    res.set_header("Cache-Control", served->cache_control);
    res.set_header("Vary", "Accept-Encoding");
    if (served->stored) res.set_header("Content-Encoding", "br");
    // Sent as they are, through a provider: the library would compress a body it is handed.
    const std::size_t length = served->bytes().size();
    if (length == 0) {
        res.set_content(std::string(), served->content_type);
        return;
    }
    res.set_content_provider(length, served->content_type,
                             [served](std::size_t offset, std::size_t size, httplib::DataSink& sink) {
                                 return sink.write(served->bytes().data() + offset, size);
                             });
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
    s.threads = std::make_shared<ConnectionSlots>(max_connections);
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
    // "100 Continue" only for a request the guard lets through: a refused one gets its refusal
    // instead, and its body is never asked for.
    s.server.set_expect_100_continue_handler([&s](const httplib::Request& req, httplib::Response& res) {
        return s.guard(req, res) == httplib::Server::HandlerResponse::Handled ? res.status : 100;
    });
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
    // The socket listens already: a client that connects before the accept loop runs waits in
    // the system's queue, so the address can be announced at once.
    s.listen_thread = std::thread([&s] {
        if (!s.server.listen_after_bind())
            if (!s.stopping.load()) core::log::error(kBridgeTarget, "Bridge stopped listening unexpectedly");
        s.listen_ended.store(true);
    });
    core::log::info(kBridgeTarget, "Bridge listening", {{"port", static_cast<int>(s.port)}});
    return core::ok();
}

void Bridge::stop() {
    auto& s = *impl_;
    if (s.stopping.exchange(true)) return;
    if (!s.listen_thread.joinable()) return;
    // Wake every event stream first, so their connections can end before the server closes.
    s.events.close_all();
    // The server only honours stop() once its loop runs, and this version has no ready signal:
    // a stop that comes right after start waits for the loop (or for its end), so it cannot be
    // lost (by the time an app stops, the loop has long been running).
    for (int i = 0; i < 5000 && !s.server.is_running() && !s.listen_ended.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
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
