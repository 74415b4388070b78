#include "desktop/bridge.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <list>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include <fcntl.h>
#include <linux/sockios.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/span_body.hpp>
#include <nlohmann/json.hpp>

#include "core/hex.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/random.hpp"
#include "core/thread_pools.hpp"
#include "desktop/bridge_request.hpp"
#include "desktop/dispatcher.hpp"
#include "desktop/event_bus.hpp"
#include "desktop/local_pin.hpp"
#include "desktop/shell_plugins.hpp"
#include "desktop/web_assets.hpp"
#include "platform/atomic_file.hpp"
#include "platform/poll_beside.hpp"
#include "tools/workspace_image.hpp"

namespace kestrune::desktop {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using bridge_detail::Answer;
using bridge_detail::kJsonType;
using bridge_detail::RequestReader;

constexpr const char* kBridgeTarget = "kestrune_desktop::bridge";
// A connection's strand: the executor of the I/O thread it was given to. One thread runs each
// I/O context, so its handlers never run at once and run in the order posted (Asio's implicit
// strand); a strand object over it would only add a queue and a lock per completion.
using Strand = net::io_context::executor_type;

// The I/O threads: a few, as the machine allows.
std::size_t io_threads() {
    return std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 2, 4);
}
constexpr const char* kLoopbackHost = "127.0.0.1";
constexpr const char* kBridgeFile = "bridge.json";
constexpr const char* kCallHeader = "X-Kestrune-Call";
constexpr const char* kStreamHeader = "X-Kestrune-Stream";
constexpr const char* kStreamParam = "stream";
constexpr const char* kReplyEvent = "bridge-reply";
// JSON answers name their charset (JSON is UTF-8).
// Where the page fetches pictures that lie in a workspace folder.
constexpr std::string_view kWorkspaceImageRoute = "/workspace-image";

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

Answer json_answer(int status, std::string body) {
    Answer answer;
    answer.status = status;
    answer.content_type = kJsonType;
    answer.body = std::move(body);
    return answer;
}

// The head of an answer: its status, its header fields in order (a content type given apart
// first), its length (none: chunked), and whether the connection closes after it (else how long it
// waits for the next request).
void fill_head(http::response_header<>& head, int status,
               const std::vector<std::pair<std::string, std::string>>& fields,
               std::optional<std::uint64_t> content_length, bool close, std::chrono::seconds idle_between_requests,
               std::string_view content_type = {}) {
    head.version(11);
    head.result(static_cast<unsigned>(status));
    // Beast writes its own phrase for a status given none: only a different one is stored.
    const std::string_view reason = bridge_detail::reason_phrase(status);
    const auto standard = http::obsolete_reason(static_cast<http::status>(status));
    if (reason != std::string_view(standard.data(), standard.size())) head.reason(reason);
    if (!content_type.empty()) head.insert(http::field::content_type, content_type);
    for (const auto& [name, value] : fields) head.insert(name, value);
    if (content_length) {
        head.set(http::field::content_length, std::to_string(*content_length));
    } else {
        head.set(http::field::transfer_encoding, "chunked");
    }
    if (close) {
        head.set(http::field::connection, "close");
    } else {
        head.set(http::field::keep_alive, "timeout=" + std::to_string(idle_between_requests.count()));
    }
}

// What a connection is writing, a step at a time as the socket takes it: an answer through
// Beast's serializer, or a piece of an event stream. Kept whole until written: the bytes go out
// from where they are, never copied into a second buffer.
class Outgoing {
public:
    virtual ~Outgoing() = default;
    // The buffers to write next, from where the last write stopped; none once everything meant to
    // go for now has gone.
    virtual void next(std::vector<net::const_buffer>& buffers) = 0;
    // The first `n` bytes of them went.
    virtual void consume(std::size_t n) = 0;
    // What the bytes belong to, kept until they are out.
    std::shared_ptr<const void> keep;
};

// An answer written by Beast's serializer: its head, then its body as the body type holds it.
template <class Body>
class Serialized final : public Outgoing {
public:
    http::response<Body> message;
    // A body the answer holds itself (sent from here).
    std::string text;

    // Only the head goes now (an event stream's chunks follow it, a picture's pieces too).
    void head_only() {
        serializer_.split(true);
        head_only_ = true;
    }
    // A picture's next piece of its body, once the last one has gone; `more`: others follow.
    void next_piece(const char* data, std::size_t size, bool more) requires std::is_same_v<Body, http::buffer_body> {
        message.body().data = const_cast<char*>(data);
        message.body().size = size;
        message.body().more = more;
        head_only_ = false;
        wants_piece_ = false;
    }

    void next(std::vector<net::const_buffer>& buffers) override {
        buffers.clear();
        if (serializer_.is_done() || wants_piece_ || (head_only_ && serializer_.is_header_done())) return;
        beast::error_code ec;
        serializer_.next(ec, [&](beast::error_code&, const auto& sequence) {
            for (const net::const_buffer part : beast::buffers_range_ref(sequence))
                if (part.size() > 0) buffers.push_back(part);
        });
        // A body given in pieces asks for the next one once the last has gone: this part is out.
        if (ec == http::error::need_buffer) wants_piece_ = true;
    }
    void consume(std::size_t n) override { serializer_.consume(n); }

private:
    http::response_serializer<Body> serializer_{message};
    bool head_only_ = false;
    bool wants_piece_ = false;
};

// An answer whose bytes are held whole (by the answer itself, an asset, or nothing: a head alone),
// sent from where they are.
using Whole = Serialized<http::span_body<const char>>;
// An answer whose body is read and sent a piece at a time (a picture).
using Pieces = Serialized<http::buffer_body>;

// Buffers written as they are (an event stream's chunk, kept whole meanwhile), from where the
// socket stopped.
class Plain final : public Outgoing {
public:
    template <class Buffers>
    explicit Plain(Buffers buffers) {
        auto held = std::make_shared<const Buffers>(std::move(buffers));
        for (const net::const_buffer part : beast::buffers_range_ref(*held))
            if (part.size() > 0) parts_.push_back(part);
        keep = std::move(held);
    }
    void next(std::vector<net::const_buffer>& buffers) override {
        buffers.assign(parts_.begin() + static_cast<std::ptrdiff_t>(at_), parts_.end());
    }
    void consume(std::size_t n) override {
        while (at_ < parts_.size() && n >= parts_[at_].size()) n -= parts_[at_++].size();
        if (at_ < parts_.size()) parts_[at_] += n;
    }

private:
    std::vector<net::const_buffer> parts_;
    std::size_t at_ = 0;
};

template <class Buffers>
std::unique_ptr<Outgoing> plain(Buffers buffers) {
    return std::make_unique<Plain>(std::move(buffers));
}

// Refused on the spot: a short 503 that never waits (the client is told when to try again),
// whatever the client has sent meanwhile read and dropped so that the close is an orderly one and
// the answer reaches it; nothing of it is kept.
void refuse_socket(int fd, std::string_view reason) {
    auto answer = bridge_detail::refusal(503, reason);
    answer.headers.emplace_back("Retry-After", "1");
    http::response<http::span_body<const char>> message;
    fill_head(message, answer.status, answer.headers, answer.body.size(), true, std::chrono::seconds(0),
              answer.content_type);
    message.body() = {answer.body.data(), answer.body.size()};
    http::response_serializer<http::span_body<const char>> serializer(message);
    beast::error_code ec;
    serializer.next(ec, [fd](beast::error_code&, const auto& buffers) {
        std::array<iovec, 16> parts{};
        std::size_t count = 0;
        for (const net::const_buffer part : beast::buffers_range_ref(buffers))
            if (count < parts.size() && part.size() > 0) parts[count++] = {const_cast<void*>(part.data()), part.size()};
        msghdr sending{};
        sending.msg_iov = parts.data();
        sending.msg_iovlen = count;
        (void)::sendmsg(fd, &sending, MSG_NOSIGNAL | MSG_DONTWAIT);  // best effort: refused anyway
    });
    ::shutdown(fd, SHUT_WR);
    char sink[16 * 1024];
    for (int i = 0; i < 4 && ::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
    }
}

// Writes as much of `out` as the socket `fd` takes at once, never waiting: true when all of it went
// (an error is left for the connection's own thread to meet on its next write).
bool write_at_once(int fd, Outgoing& out) {
    static thread_local std::vector<net::const_buffer> buffers;
    for (out.next(buffers); !buffers.empty(); out.next(buffers)) {
        std::array<iovec, 16> parts{};
        std::size_t count = 0;
        std::size_t offered = 0;
        for (const net::const_buffer part : buffers) {
            if (count == parts.size()) break;
            parts[count++] = {const_cast<void*>(part.data()), part.size()};
            offered += part.size();
        }
        msghdr sending{};
        sending.msg_iov = parts.data();
        sending.msg_iovlen = count;
        ssize_t n;
        do n = ::sendmsg(fd, &sending, MSG_NOSIGNAL | MSG_DONTWAIT);
        while (n < 0 && errno == EINTR);
        if (n <= 0) return false;
        out.consume(static_cast<std::size_t>(n));
        if (static_cast<std::size_t>(n) < offered) return false;
    }
    return true;
}

constexpr std::string_view kTooManyText = "too many connections";
constexpr std::string_view kOutOfDescriptorsText = "the app has no file descriptor left for this connection";

// Hands work to a strand of the bridge's I/O threads from any other thread, for as long as they
// run, and lets a pool thread write a waiting caller's answer itself meanwhile. After the stop,
// nothing more is handed over or written (and what would have been is dropped on the caller's
// thread). Many pool threads pass at once: only the stop waits for them, not they for each other.
class Gate {
public:
    explicit Gate(net::io_context& ioc) : ioc_(&ioc) {}
    template <class Executor, class F>
    void post(const Executor& executor, F&& work) {
        std::shared_lock lock(mu_);
        if (ioc_) net::post(executor, std::forward<F>(work));
    }
    // Runs `work` here while the bridge runs: its connections and I/O contexts stay alive meanwhile.
    template <class F>
    void run(F&& work) {
        std::shared_lock lock(mu_);
        if (ioc_) work();
    }
    void close() {
        std::unique_lock lock(mu_);
        ioc_ = nullptr;
    }

private:
    std::shared_mutex mu_;
    net::io_context* ioc_;
};

// The calls that wait for the window's thread (a layout change waits for the window manager),
// run on the task pool one at a time in the order they came: never on an I/O thread, whose other
// connections would wait with them, and never two at once, so that one layout follows another as
// the page asked for them.
class WindowCalls : public std::enable_shared_from_this<WindowCalls> {
public:
    // False when the task pool takes no more work (the app is stopping).
    bool add(std::function<void()> call) {
        std::lock_guard lock(mu_);
        queue_.push_back(std::move(call));
        if (running_) return true;
        if (core::runtime::tasks().spawn([self = shared_from_this()] { self->run_all(); })) {
            running_ = true;
            return true;
        }
        queue_.pop_back();
        return false;
    }

private:
    void run_all() {
        for (;;) {
            std::function<void()> call;
            {
                std::lock_guard lock(mu_);
                if (queue_.empty()) {
                    running_ = false;
                    return;
                }
                call = std::move(queue_.front());
                queue_.pop_front();
            }
            call();
        }
    }

    std::mutex mu_;
    std::deque<std::function<void()>> queue_;
    bool running_ = false;
};

// What work handed to the task pools needs, kept alive by that work: a body may outlast the
// bridge's stop (its answer is then dropped).
struct Shared {
    Shared(Dispatcher& d, EventBus& e, net::io_context& ioc) : dispatcher(d), events(e), gate(ioc) {}
    Dispatcher& dispatcher;
    EventBus& events;
    ShellPluginOptions plugin_options;
    const AssetSource* assets = nullptr;
    // The assets are kept compressed as they are served (the embedded table).
    bool assets_stored = false;
    std::function<std::vector<tools::WorkspaceRoot>()> workspace_roots;
    std::atomic<bool> stopping{false};
    Gate gate;
    const std::shared_ptr<WindowCalls> window_calls = std::make_shared<WindowCalls>();
};

// What failed, as the reply writes it beside the error string.
std::string failure_text(const CommandReply& reply) {
    return reply.failure_json.empty() ? core::json::dump(core::failure_json(core::Failure{})) : reply.failure_json;
}

// A reply on the page's own stream: {"id", "ok", "value" | "error" and "failure"}.
void emit_reply(EventBus& events, const std::string& stream, const std::string& id, CommandReply reply) {
    std::string head = "{\"id\":" + core::json::dump(nlohmann::json(id));
    std::string payload;
    if (reply.ok) {
        // The value's own text becomes the payload: the reply's head and then the event's go in
        // front of it in place, so a large reply is neither copied nor given fresh pages to fill.
        // Only a text without that room is copied, once, into a buffer that has it.
        head += ",\"ok\":true,\"value\":";
        payload = std::move(reply.value_json);
        const std::size_t needed = payload.size() + head.size() + 1 + kEventHeadRoom;
        if (payload.capacity() < needed) payload.reserve(needed);
        payload.insert(0, head);
        payload += '}';
    } else {
        payload = head + ",\"ok\":false,\"error\":" + core::json::dump(nlohmann::json(reply.error)) +
                  ",\"failure\":" + failure_text(reply) + "}";
    }
    // Only the calling page's stream: a reply may carry a secret (a revealed key) that no other
    // open page should receive. A page whose stream has closed has given up on its calls.
    (void)events.emit_serialized_to(stream, kReplyEvent, std::move(payload));
}

// Runs one call's body (a command, or one of the shell's own operations) and gives its reply.
void run_call(Shared& shared, std::string_view name, Invocation invocation, const ReplyFn& reply);

// The answer to a waiting caller of a reply: 200 with the value, 400 with the body's error.
Answer reply_answer(CommandReply reply) {
    return reply.ok ? json_answer(200, std::move(reply.value_json))
                    : json_answer(400, bridge_detail::error_body(reply.error, failure_text(reply)));
}

// A waiting caller's call, run on the calling thread: its answer (200 with the value, 400 with the
// body's error).
Answer waiting_call_answer(Shared& shared, std::string_view name, Invocation invocation) {
    std::optional<CommandReply> reply;
    run_call(shared, name, std::move(invocation), [&](CommandReply r) { reply = std::move(r); });
    if (!reply) reply = CommandReply{false, {}, "command body did not reply"};
    return reply_answer(std::move(*reply));
}

void run_call(Shared& shared, std::string_view name, Invocation invocation, const ReplyFn& reply) {
    if (name.starts_with("plugin:")) {
        if (shared.dispatcher.locked_out(name)) {
            reply(CommandReply::failed(std::string(kLockedText), core::failure<core::FailureCode::app_locked>()));
            return;
        }
        nlohmann::json args = invocation.body.empty() || !invocation.is_json
                                  ? nlohmann::json()
                                  : nlohmann::json::parse(invocation.body, nullptr, false);
        if (args.is_discarded()) args = nlohmann::json();
        auto result = invoke_shell_plugin(name, args, shared.events, shared.plugin_options);
        reply(result ? CommandReply{true, core::json::dump(*result), {}} : CommandReply::failed(result.error()));
        return;
    }
    if (!shared.dispatcher.dispatch_here(name, std::move(invocation), reply)) reply(Dispatcher::not_found_reply(name));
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

class Connection;

struct Bridge::Impl {
    Impl(Dispatcher& d, EventBus& e, BridgeOptions o)
        : contexts(make_contexts()),
          ioc(*contexts.front()),
          options(std::move(o)),
          shared(std::make_shared<Shared>(d, e, ioc)) {}

    static std::vector<std::unique_ptr<net::io_context>> make_contexts() {
        std::vector<std::unique_ptr<net::io_context>> out;
        for (std::size_t i = 0; i < io_threads(); ++i) out.push_back(std::make_unique<net::io_context>(1));
        return out;
    }

    // Declared first: they go last, after the connections and whatever handlers they still hold
    // (the first, which accepts, before the others whose sockets its accepting may hold). One
    // thread runs each, so that connections proceed side by side; each connection is given to one
    // of them in turn, and its work is on that thread's strand. The first also accepts and runs the
    // sweep.
    std::vector<std::unique_ptr<net::io_context>> contexts;
    net::io_context& ioc;
    std::size_t next_context = 0;
    BridgeOptions options;
    std::shared_ptr<Shared> shared;
    Strand accept_strand = ioc.get_executor();
    tcp::acceptor acceptor{accept_strand};
    std::vector<net::executor_work_guard<net::io_context::executor_type>> work;
    std::vector<std::thread> io_threads_running;
    net::steady_timer accept_pause{accept_strand};

    // Held for the list of connections, the counts beside it and the sweep's timer: the accept
    // strand, the connections' strands and the sweep all reach them.
    std::mutex mu;
    // One timer for every connection's deadline, set for the earliest one (see sweep).
    net::steady_timer sweep_timer{ioc};
    std::optional<Clock::time_point> sweep_at;
    // The same, read without the lock: max when no sweep is set.
    std::atomic<Clock::time_point> sweep_hint{Clock::time_point::max()};

    // The open connections, oldest first, and how many have not shown the token.
    std::list<std::shared_ptr<Connection>> connections;
    std::size_t untrusted = 0;
    std::atomic<std::size_t> open{0};

    uint16_t port = 0;
    std::string token;
    bridge_detail::GuardKeys keys;
    std::atomic<bool> stopping{false};
    std::mutex stop_mu;
    std::condition_variable stop_signal;

    core::Status bind_port();
    bool bind_to(uint16_t wanted);
    void accept_next();
    void on_out_of_descriptors(const beast::error_code& ec);
    // A descriptor held in reserve, let go for a moment to answer a caller when none is left.
    int reserve_fd = -1;
    // When the process last found no descriptor for a connection.
    std::optional<Clock::time_point> out_of_descriptors_at;
    void on_accept(tcp::socket socket);
    // Frees a place for a newcomer if one can be had; false when the newcomer must be refused.
    bool make_room();
    // Closes a connection that can give its place up (see make_room); false when there is none.
    bool give_up_a_place();
    void trust(Connection& connection);
    void release(Connection& connection);
    // Takes a connection off the list and its counts (under the lock); once only.
    void unlist(Connection& connection);
    // Puts a connection that was chosen to give way, but has a request after all, back on the list.
    void relist(const std::shared_ptr<Connection>& connection);
    // A connection's deadline is now `when`: the sweep runs by then.
    void deadline_at(Clock::time_point when);
    void arm_sweep(Clock::time_point when);
    void sweep();
};

// The gathering tick of one I/O thread's event streams. While any of them gathers a burst, a
// periodic timer of the kernel's fires once per gathering window, armed once for the whole burst
// rather than at every write, and each tick takes and writes what every gathering stream of the
// thread has queued by then; without a gathering stream it is disarmed. A tick costs the thread's
// wake-up and the read of the timer's count; Asio tries each read of a descriptor at once before
// it waits, so every tick also makes one read that finds nothing (waiting for readiness instead
// would cost an epoll_ctl in its place).
class GatherTick : public net::execution_context::service {
public:
    using key_type = GatherTick;
    static inline net::execution_context::id id;

    explicit GatherTick(net::execution_context& context)
        : net::execution_context::service(context),
          fd_(static_cast<net::io_context&>(context), ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)) {
        wait();
    }

    // The tick of the I/O thread that runs `executor`.
    static GatherTick& of(const net::any_io_executor& executor) {
        return net::use_service<GatherTick>(net::query(executor, net::execution::context));
    }

    // `connection` (on this tick's thread) is taken at the coming ticks; the first tick of a burst
    // comes at `first`, a window apart from the ones after it.
    void add(std::weak_ptr<Connection> connection, Clock::time_point first, std::chrono::milliseconds window) {
        listed_.push_back(std::move(connection));
        if (!armed_) arm(first, window);
    }

private:
    void shutdown() override {
        listed_.clear();
        beast::error_code ignored;
        fd_.close(ignored);
    }

    void wait() {
        fd_.async_read_some(net::buffer(count_), [this](beast::error_code ec, std::size_t) {
            if (ec == net::error::operation_aborted || !fd_.is_open()) return;
            on_tick();
            wait();
        });
    }

    // Defined after Connection: takes every listed stream that still gathers.
    void on_tick();

    void arm(Clock::time_point first, std::chrono::milliseconds window) {
        armed_ = set(std::chrono::duration_cast<std::chrono::nanoseconds>(first.time_since_epoch()),
                     std::chrono::duration_cast<std::chrono::nanoseconds>(window));
    }
    void disarm() {
        set({}, {});
        armed_ = false;
    }
    // Steady time is the kernel's monotonic clock, whose times the timer takes as they are.
    bool set(std::chrono::nanoseconds first, std::chrono::nanoseconds period) {
        const auto spec = [](std::chrono::nanoseconds d) {
            return timespec{static_cast<time_t>(d.count() / 1'000'000'000),
                            static_cast<long>(d.count() % 1'000'000'000)};
        };
        // An absolute start of 0 would disarm the timer: a first tick already due is one nanosecond in.
        if (period.count() > 0 && first.count() <= 0) first = std::chrono::nanoseconds(1);
        const itimerspec value{spec(period), spec(first)};
        return ::timerfd_settime(fd_.native_handle(), TFD_TIMER_ABSTIME, &value, nullptr) == 0;
    }

    net::posix::stream_descriptor fd_;
    std::array<std::uint64_t, 2> count_{};
    std::vector<std::weak_ptr<Connection>> listed_;
    bool armed_ = false;
};

// One accepted connection, driven by the completions of its socket on its strand, on one of the
// bridge's I/O threads. It holds no thread of its own: a request's body runs on the task pools, and its answer comes
// back here to be written.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    enum class Phase { waiting, head, body, running, answering, streaming, draining, closed };

    Connection(Bridge::Impl& server, tcp::socket socket)
        : server_(server),
          shared_(server.shared),
          fd_(socket.native_handle()),
          stream_(std::move(socket)),
          since_(Clock::now()) {}

    // A socket taken out of its I/O thread's watch (see detach) is no longer the stream's to close.
    ~Connection() {
        if (detached_) ::close(fd_);
    }

    // The connection's strand: everything it does runs there.
    net::any_io_executor executor() { return stream_.get_executor(); }

    void start() {
        // Writes are tried at once and never wait in the call (see write_now).
        beast::error_code ignored;
        stream_.socket().non_blocking(true, ignored);
        wait_for_request(limits().first_request_wait);
    }

    // Read by the accepting to choose who gives way (under the bridge's lock); changed on the
    // connection's strand.
    Phase phase() const { return phase_; }
    const BridgeLimits& limits() const { return server_.options.limits; }
    bool trusted() const { return trusted_; }
    Clock::time_point since() const { return since_; }
    std::list<std::shared_ptr<Connection>>::iterator slot;
    // Whether it still holds its place in the bridge's list (under the bridge's lock).
    bool listed = true;

    void mark_trusted() { trusted_ = true; }

    // What the socket holds, seen without reading it.
    enum class Peek { request_waiting, trickle_waiting, peer_gone, nothing_yet };

    // One look at the socket: a request's bytes wait to be read (a whole line of it, or more than
    // a trickle), a few bytes without a line's end wait (what a client that sends its head a byte
    // at a time has sent), the client has closed its side (or the connection failed), or nothing
    // has come yet. A client sends its request in one piece as soon as it connects, so a request
    // that is on its way is told apart from a trickle. A request's bytes, once they have come,
    // stay until read, so that is remembered; what a page sends on its event stream is read and
    // dropped as it comes, so there it is not.
    Peek peek() {
        if (bytes_waiting_) return Peek::request_waiting;
        char bytes[128];
        const ssize_t n = ::recv(fd_, bytes, sizeof bytes, MSG_PEEK | MSG_DONTWAIT);
        if (n > 0) {
            if (static_cast<std::size_t>(n) < sizeof bytes && !std::memchr(bytes, '\n', static_cast<std::size_t>(n)))
                return Peek::trickle_waiting;
            if (phase_ != Phase::streaming) bytes_waiting_ = true;
            return Peek::request_waiting;
        }
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return Peek::peer_gone;
        return Peek::nothing_yet;
    }

    // Chosen to give its place up for a newcomer, from one look under the bridge's lock: looked
    // at again here, on its own thread. A request that has come meanwhile (read, or waiting in
    // the socket) is served, the connection back in its place; else the client is answered 503,
    // never cut off without a word, and nothing it sent has been dispatched.
    void give_way(std::string_view reason) {
        if (phase_ == Phase::closed) return;
        if ((phase_ != Phase::waiting && phase_ != Phase::head) || peek() == Peek::request_waiting) {
            server_.relist(shared_from_this());
            return;
        }
        refuse_socket(fd_, reason);
        close();
    }

    // The bridge stops: what is idle or refused goes now; a request under way is answered first,
    // and an event stream ends once its listener's close reaches it.
    void on_stop() {
        if (phase_ == Phase::waiting || phase_ == Phase::head || phase_ == Phase::draining ||
            (phase_ == Phase::running && hold_.load() == Hold::written))
            close();
    }

    void close() {
        if (phase_ == Phase::closed) return;
        // A pool thread writing a waiting caller's answer finishes first (its socket is not closed
        // under it): the close follows when it hands the connection back.
        if (!task_lets_go()) {
            close_wanted_ = true;
            return;
        }
        phase_ = Phase::closed;
        // Out of the list first: the accepting looks at the sockets of listed connections.
        server_.release(*this);
        tick_due_ = false;
        if (keep_alive_timer_) keep_alive_timer_->cancel();
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.close();
        const bool fell_behind = listener_ && listener_->overflowed();
        if (listener_) {
            shared_->events.unsubscribe(listener_);
            listener_.reset();
        }
        batch_.clear();
        copies_.clear();
        // A page dropped for falling behind may have left many megabytes freed on the task
        // pool's heaps (replies it never read): they go back to the system now, not whenever the
        // allocator next trims.
        if (fell_behind) ::malloc_trim(0);
    }

private:
    // Request reading ------------------------------------------------------------------------

    void wait_for_request(std::chrono::milliseconds idle) {
        phase_ = Phase::waiting;
        head_timed_out_ = false;
        set_deadline(Clock::now() + idle);
        process();
    }

    // The next bytes of the request. Its deadline is the bridge's sweep's, not a timer per read.
    void read_more() {
        // One read at a time: one may still be open from while a body ran (see on_read).
        if (reading_) return;
        reading_ = true;
        if (phase_ == Phase::body) set_deadline(Clock::now() + limits().body_stall);
        auto room = reader_.room(phase_ == Phase::body ? limits().body_read : limits().head_read);
        stream_.socket().async_read_some(
            net::buffer(room.data(), room.size()),
            [self = shared_from_this()](beast::error_code ec, std::size_t n) { self->on_read(ec, n); });
    }

    void on_read(beast::error_code ec, std::size_t n) {
        reading_ = false;
        if (phase_ == Phase::closed) return;
        bytes_waiting_ = false;
        if (phase_ == Phase::running || phase_ == Phase::answering) {
            // Read while a waiting caller's answer is on its way (its body on the task pool, or
            // its bytes going out): what came (the caller's next request, or its going away) is
            // kept until that answer is out.
            if (!ec) reader_.received(n);
            read_held_ = ec;
            if (phase_ == Phase::running && task_has_answered()) {
                calls_back_to_back_ = !ec && Clock::now() - answered_at_ <= limits().next_call_wait;
                if (!calls_back_to_back_) later_unwatched_ = false;
                after_answer(false, false);
            }
            return;
        }
        if (head_timed_out_) {
            answer(bridge_detail::refusal(408, "request head did not arrive in time"));
            return;
        }
        if (ec) {
            close();
            return;
        }
        reader_.received(n);
        process();
    }

    void process() {
        switch (reader_.advance()) {
            case RequestReader::Step::more:
                if (phase_ == Phase::waiting && reader_.begun()) begin_head();
                read_more();
                return;
            case RequestReader::Step::refused:
                stop_timer();
                answer(reader_.refused());
                return;
            case RequestReader::Step::head:
                stop_timer();
                on_head();
                return;
            case RequestReader::Step::request:
                on_request();
                return;
        }
    }

    void begin_head() {
        phase_ = Phase::head;
        set_deadline(Clock::now() + limits().head_deadline);
    }

    void stop_timer() {
        tick_due_ = false;
        deadline_ = Clock::time_point::max();
    }

    void set_deadline(Clock::time_point when) {
        deadline_ = when;
        server_.deadline_at(when);
    }

public:
    // The bridge's sweep: a connection whose deadline has passed stops what it waits for; a head
    // that is late is then answered 408, anything else closes.
    bool expired(Clock::time_point now) const { return deadline_.load() <= now; }
    Clock::time_point deadline() const { return deadline_.load(); }
    // On the connection's strand, sent by the sweep: the deadline may have moved meanwhile.
    void expire(Clock::time_point now) {
        if (phase_ == Phase::closed || deadline_.load() > now) return;
        if (writing_ && (phase_ == Phase::answering || phase_ == Phase::streaming)) {
            // A write waits for room, which the socket gives only once the client has taken a good
            // part of what it holds: a client that reads, however slowly, is still taking the
            // answer, and only one that took nothing for the whole limit is let go.
            const int unsent = unsent_bytes();
            if (unsent >= 0 && unsent_ >= 0 && unsent < unsent_) {
                unsent_ = unsent;
                set_deadline(now + limits().write_stall);
                return;
            }
        }
        if (phase_ == Phase::waiting && peek() == Peek::request_waiting) {
            // Its next request came just as the wait for it ended: served, not cut off unanswered.
            set_deadline(now + limits().head_deadline);
            return;
        }
        deadline_ = Clock::time_point::max();
        if (phase_ == Phase::head) head_timed_out_ = true;
        beast::error_code ignored;
        stream_.socket().cancel(ignored);
    }

private:
    void on_head() {
        const auto judged = bridge_detail::judge(reader_, server_.keys, limits());
        if (judged.trusted) server_.trust(*this);
        if (judged.answer) {
            answer(*judged.answer);
            return;
        }
        // The guard has passed the request: only now is its body asked for and read.
        reader_.read_body(limits().body);
        phase_ = Phase::body;
        if (reader_.body_pending() && reader_.expects_continue()) {
            auto go_on = std::make_unique<Whole>();
            go_on->message.version(11);
            go_on->message.result(http::status::continue_);
            send(std::move(go_on), [](Connection& c) { c.process(); });
            return;
        }
        process();
    }

    void on_request() {
        phase_ = Phase::running;
        // The request is whole: nothing of the client is awaited while it is served.
        deadline_ = Clock::time_point::max();
        const auto& target = reader_.target_parts();
        const std::string_view method = reader_.method();
        if (auto command = invoked_command(method, target)) {
            invoke(*command);
        } else if (method == "GET" && target.path == "/events") {
            open_stream(bridge_detail::query_value(target.query, kStreamParam).value_or(""));
        } else if ((method == "GET" || method == "HEAD") && target.path == kWorkspaceImageRoute) {
            serve_image(bridge_detail::query_value(target.query, "path").value_or(""));
        } else if (method == "GET" || method == "HEAD") {
            serve_asset(target.path);
        } else {
            answer(json_answer(404, bridge_detail::error_body("not found")));
        }
    }

    // Commands --------------------------------------------------------------------------------

    // `name` is the request's own (see invoked_command): kept by what outlives the request.
    void invoke(std::string_view name) {
        const std::string call_id(reader_.field(kCallHeader).value_or(""));
        const std::string stream(reader_.field(kStreamHeader).value_or(""));
        auto& shared = *shared_;
        if (!call_id.empty() && !shared.events.has_stream(stream)) {
            // Nothing is dispatched: the reply would have no stream to go to.
            if (shared.stopping.load()) {
                // The stop closed every stream, the caller's with it, and that stream's end
                // already tells the page its waiting calls get no reply. A call that raced the
                // stop is dropped like one the stop cut short, not refused as a fault of the page.
                answer(json_answer(202, {}));
                return;
            }
            answer(json_answer(400, bridge_detail::error_body(kNoReplyStreamText)));
            return;
        }
        const bool is_json = !reader_.field("Content-Type").value_or("").starts_with("application/octet-stream");
        Invocation invocation{reader_.take_body(), is_json};

        // A command the table marks as synchronous (a short body that waits on nothing) runs right
        // here, as the dispatcher runs such commands on the calling thread: no trip to the task pool
        // and back for an answer that is ready at once. One that waits for the window's thread
        // runs elsewhere, like a task: the other connections of this thread never wait for it.
        const CommandSpec* spec = shared.dispatcher.find(name);
        const bool window = spec && spec->waits_for_window;
        if (spec && spec->run == RunKind::sync && !window) {
            if (call_id.empty()) {
                answer(waiting_call_answer(shared, name, std::move(invocation)));
                return;
            }
            run_call(shared, name, std::move(invocation),
                     [&](CommandReply reply) { emit_reply(shared.events, stream, call_id, std::move(reply)); });
            answer(json_answer(202, {}));
            return;
        }

        if (spec && spec->later) {
            // A command that waits on no thread of ours starts right here, and its reply comes
            // from whichever thread finishes it. To a waiting caller that thread writes the answer
            // as a task's does. A caller that has been calling again as soon as answered hands the
            // whole connection over instead: a thread that waits in poll() for the work it finishes
            // (an MCP server's reader) then also awaits the caller's next call in that wait, and
            // starts it itself (see answer_later), so that a call wakes no I/O thread at all.
            if (!call_id.empty()) {
                run_call(shared, name, std::move(invocation), [shared = shared_, stream, call_id](CommandReply reply) {
                    emit_reply(shared->events, stream, call_id, std::move(reply));
                });
                answer(json_answer(202, {}));
                return;
            }
            const bool close = closing_after(false);
            const bool more = reader_.more_received();
            const bool owned = !close && !more && calls_back_to_back_ && !later_unwatched_;
            hold_.store(more ? Hold::back : owned ? Hold::owned : Hold::holding, std::memory_order_relaxed);
            start_later(shared_, weak_from_this(), name, std::move(invocation), close);
            if (!close && !more && !owned) read_more();
            return;
        }

        if (!call_id.empty()) {
            // The page's form: answered at once; the reply goes on the page's event stream.
            auto work = [shared = shared_, name = std::string(name), invocation = std::move(invocation), stream,
                         call_id]() mutable {
                run_call(*shared, name, std::move(invocation),
                         [&](CommandReply reply) { emit_reply(shared->events, stream, call_id, std::move(reply)); });
            };
            if (!start_body(shared, std::move(work), window))
                emit_reply(shared.events, stream, call_id,
                           CommandReply::failed(std::string(kShuttingDownText),
                                                core::failure<core::FailureCode::shutting_down>()));
            answer(json_answer(202, {}));
            return;
        }

        // A caller that waits on this connection: the body runs on the task pool, whose thread
        // then writes the answer itself when the socket takes it whole at once (see
        // answer_from_task), so the answer costs no hand-over back to this thread. Meanwhile this
        // thread only watches the socket, for the caller's next request or its going away, and
        // lets the connection go on once the answer is out. A request already behind this one
        // (sent in the same write) is this thread's to serve once the answer is out: the task then
        // hands the answer back instead. A caller that has been calling again as soon as answered
        // hands the whole connection to the task instead: its thread writes the answer and awaits
        // the caller's next call itself (see answer_and_await_next), so that each call costs only the
        // wake-up of the thread that serves it.
        const bool close = closing_after(false);
        const bool more = reader_.more_received();
        const bool owned = !close && !more && !window && calls_back_to_back_;
        hold_.store(more ? Hold::back : owned ? Hold::owned : Hold::holding, std::memory_order_relaxed);
        auto work = [shared = shared_, weak = weak_from_this(), name = std::string(name),
                     invocation = std::move(invocation), close]() mutable {
            answer_from_task(weak, *shared, waiting_call_answer(*shared, name, std::move(invocation)), close);
        };
        if (!start_body(shared, std::move(work), window)) {
            hold_.store(Hold::none, std::memory_order_relaxed);
            answer(reply_answer(CommandReply::failed(std::string(kShuttingDownText),
                                                     core::failure<core::FailureCode::shutting_down>())));
            return;
        }
        if (!close && !more && !owned) read_more();
    }

    // Hands a body to the task pool, or to the calls that wait for the window.
    static bool start_body(Shared& shared, std::function<void()> work, bool window) {
        return window ? shared.window_calls->add(std::move(work)) : core::runtime::tasks().spawn(std::move(work));
    }

    // Files ------------------------------------------------------------------------------------

    void serve_asset(std::string path) {
        const bool brotli = accepts_brotli(reader_.field("Accept-Encoding").value_or(""));
        if (brotli && shared_->assets_stored) {
            // The embedded bytes as they are stored: a look-up, answered right here.
            answer_asset(std::make_shared<ServedAsset>(serve_asset_bytes(*shared_, path, true)));
            return;
        }
        // Unpacking a file for a client without brotli, or reading it from a folder, is work for
        // the pool; the answer comes back here.
        auto work = [shared = shared_, weak = weak_from_this(), ex = executor(), path = std::move(path), brotli] {
            auto served = std::make_shared<ServedAsset>(serve_asset_bytes(*shared, path, brotli));
            shared->gate.post(ex, [weak, served = std::move(served)] {
                if (auto self = weak.lock()) self->answer_asset(served);
            });
        };
        if (!core::runtime::blocking().spawn(std::move(work)))
            answer(json_answer(503, bridge_detail::error_body(kShuttingDownText)));
    }

    static ServedAsset serve_asset_bytes(const Shared& shared, const std::string& path, bool brotli) {
        return desktop::serve_asset(*shared.assets, path, brotli);
    }

    void answer_asset(const std::shared_ptr<ServedAsset>& served) {
        if (phase_ == Phase::closed) return;
        std::vector<std::pair<std::string, std::string>> headers;
        if (served->content_security_policy)
            headers.emplace_back("Content-Security-Policy", *served->content_security_policy);
        headers.emplace_back("Cache-Control", served->cache_control);
        headers.emplace_back("Vary", "Accept-Encoding");
        if (served->stored) headers.emplace_back("Content-Encoding", "br");
        headers.emplace_back("Content-Type", served->content_type);
        const std::string_view bytes = served->bytes();
        const bool close = closing_after(false);
        // The bytes are sent from where the asset keeps them.
        auto out = std::make_unique<Whole>();
        fill_head(out->message, served->status, headers, bytes.size(), close, limits().idle_between_requests);
        if (reader_.method() != "HEAD") out->message.body() = {bytes.data(), bytes.size()};
        out->keep = served;
        phase_ = Phase::answering;
        send(std::move(out), [close](Connection& c) { c.after_answer(close, false); });
    }

    void serve_image(std::string path) {
        auto work = [shared = shared_, weak = weak_from_this(), ex = executor(), path = std::move(path)] {
            const auto roots =
                shared->workspace_roots ? shared->workspace_roots() : std::vector<tools::WorkspaceRoot>{};
            auto image = tools::open_workspace_image(path, roots);
            std::optional<tools::WorkspaceImage> opened;
            if (image) opened = std::move(*image);
            shared->gate.post(ex, [weak, opened = std::move(opened)]() mutable {
                if (auto self = weak.lock()) self->answer_image(std::move(opened));
            });
        };
        if (!core::runtime::blocking().spawn(std::move(work)))
            answer(json_answer(503, bridge_detail::error_body(kShuttingDownText)));
    }

    void answer_image(std::optional<tools::WorkspaceImage> image) {
        if (phase_ == Phase::closed) return;
        std::vector<std::pair<std::string, std::string>> headers = {{"X-Content-Type-Options", "nosniff"},
                                                                    {"Cache-Control", "no-store"}};
        if (!image) {
            // Every refusal looks the same, so the route tells nothing about files it does not serve.
            headers.emplace_back("Content-Type", "text/plain");
            answer(Answer{404, std::move(headers), "not found", false});
            return;
        }
        headers.emplace_back("Content-Type", image->content_type);
        const bool close = closing_after(false);
        auto out = std::make_unique<Pieces>();
        fill_head(out->message, 200, headers, image->size, close, limits().idle_between_requests);
        phase_ = Phase::answering;
        if (reader_.method() == "HEAD" || image->size == 0) {
            out->message.body().more = false;
            send(std::move(out), [close](Connection& c) { c.after_answer(close, false); });
            return;
        }
        // The head goes first; the body follows a piece at a time as it is read.
        out->message.body().more = true;
        out->head_only();
        image_ = std::move(image->file);
        image_size_ = image->size;
        image_sent_ = 0;
        image_close_ = close;
        send(std::move(out), [](Connection& c) { c.next_image_piece(); });
    }

    // Streamed from the open file a piece at a time: no copy of the whole picture is ever held.
    void next_image_piece() {
        if (image_sent_ >= image_size_) {
            image_.reset();
            after_answer(image_close_, false);
            return;
        }
        const std::size_t want =
            static_cast<std::size_t>(std::min<uint64_t>(limits().image_piece, image_size_ - image_sent_));
        auto work = [shared = shared_, weak = weak_from_this(), ex = executor(), file = image_, offset = image_sent_,
                     want] {
            auto piece = std::make_shared<std::string>(want, '\0');
            const long n = file->read_at(offset, piece->data(), want);
            piece->resize(n > 0 ? static_cast<std::size_t>(n) : 0);
            shared->gate.post(ex, [weak, piece = std::move(piece)] {
                if (auto self = weak.lock()) self->send_image_piece(piece);
            });
        };
        if (!core::runtime::blocking().spawn(std::move(work))) close();
    }

    void send_image_piece(const std::shared_ptr<std::string>& piece) {
        if (phase_ == Phase::closed) return;
        if (piece->empty()) {
            // The file shrank or failed: the answer is cut off, and so is the connection.
            close();
            return;
        }
        image_piece_ = piece;
        image_sent_ += piece->size();
        // The answer's serializer goes on with this piece of its body.
        static_cast<Pieces&>(*out_).next_piece(image_piece_->data(), image_piece_->size(), image_sent_ < image_size_);
        go_on([](Connection& c) {
            c.image_piece_.reset();
            c.next_image_piece();
        });
    }

    // Event streams ----------------------------------------------------------------------------

    void open_stream(const std::string& key) {
        // Registered before the answer starts, so a command sent once the stream is open can rely
        // on its events reaching this page. The page names its stream so its calls' replies come
        // back here alone.
        listener_ = shared_->events.subscribe(key);
        phase_ = Phase::streaming;
        // A stream that ends for anything but the bridge's stop (a page that fell behind or stopped
        // reading) ends with a reset: nothing more is owed to the page, and what the system still
        // held to send it is let go at once instead of being offered to it for minutes.
        beast::error_code ignored;
        stream_.socket().set_option(net::socket_base::linger(true, 0), ignored);
        // Nothing more is read as a request on this connection; a read stays open only to notice
        // the page going away (what it might still send is dropped).
        watch_peer();
        // The head alone through the serializer; the events follow as chunks of their own.
        auto head = std::make_unique<Whole>();
        fill_head(head->message, 200,
                  {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}, {"X-Accel-Buffering", "no"}},
                  std::nullopt, false, limits().idle_between_requests);
        head->head_only();
        send(std::move(head), [](Connection& c) {
            static constexpr std::string_view kConnected = ": connected\n\n";
            c.send(plain(http::make_chunk(std::vector{net::buffer(kConnected.data(), kConnected.size())})),
                   [](Connection& c) { c.pump(); });
        });
        keep_alive_timer_.emplace(stream_.get_executor());
        keep_alive_at(Clock::now() + limits().stream_keep_alive);
    }

    // The keep-alive comment goes out when nothing else has for the keep-alive interval. Its timer
    // is set once per interval, not at each event: a stream's writes only note their time.
    void keep_alive_at(Clock::time_point when) {
        keep_alive_timer_->expires_at(when);
        keep_alive_timer_->async_wait([self = shared_from_this()](beast::error_code ec) {
            if (ec || self->phase_ != Phase::streaming) return;
            const auto due = self->last_sent_ + self->limits().stream_keep_alive;
            const auto now = Clock::now();
            if (self->writing_ || now < due) {
                self->keep_alive_at(self->writing_ ? now + self->limits().stream_keep_alive : due);
                return;
            }
            self->keep_alive_at(now + self->limits().stream_keep_alive);
            static constexpr std::string_view kPing = ": keep-alive\n\n";
            self->send(plain(http::make_chunk(std::vector{net::buffer(kPing.data(), kPing.size())})),
                       [](Connection& c) { c.pump(); });
        });
    }

    void watch_peer() {
        stream_.expires_never();
        stream_.async_read_some(net::buffer(sink()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (self->phase_ == Phase::closed) return;
            // The page sends nothing after its request: the end of what it
            // sends (or a failed connection) means it has gone, and its
            // place and everything queued for it are let go at once.
            if (ec) {
                self->close();
                return;
            }
            self->watch_peer();
        });
    }

    // Takes what the listener has queued and writes it, or waits for more (with the keep-alive
    // comment every keep-alive interval).
    void pump(bool at_tick = false) {
        if (phase_ != Phase::streaming) return;
        if (listener_->overflowed()) {
            // Fell behind: the page is dropped at once, the write it is stuck in and everything
            // it held with it, so that it reconnects.
            close();
            return;
        }
        if (writing_) return;
        // Whatever brought this take, the tick it waited for is now not needed.
        tick_due_ = false;
        batch_.clear();
        Clock::time_point until{};
        std::weak_ptr<Connection> weak = weak_from_this();
        auto wake = [weak, shared = shared_, ex = executor()] {
            shared->gate.post(ex, [weak] {
                if (auto self = weak.lock()) self->pump();
            });
        };
        switch (listener_->poll(batch_, limits().event_gather, wake, until, at_tick)) {
            case EventListener::Ready::taken:
                write_events();
                return;
            case EventListener::Ready::wait:
                // The listener's wake calls pump again; the keep-alive timer runs meanwhile.
                return;
            case EventListener::Ready::wait_until:
                gather_until(until);
                return;
            case EventListener::Ready::closed: {
                // Shutdown: end the stream cleanly (the close after it is an orderly one again).
                beast::error_code ignored;
                stream_.socket().set_option(net::socket_base::linger(false, 0), ignored);
                send(plain(http::make_chunk_last()), [](Connection& c) { c.close(); });
                return;
            }
        }
    }

    // A gathering stream's next take: at its thread's next tick (the first of a burst at `first`).
    void gather_until(Clock::time_point first) {
        tick_due_ = true;
        if (in_tick_) return;
        in_tick_ = true;
        GatherTick::of(executor()).add(weak_from_this(), first, limits().event_gather);
    }

public:
    // From the tick of this connection's thread.
    void on_tick() {
        in_tick_ = false;
        if (std::exchange(tick_due_, false)) pump(true);
    }

private:
    // One chunk with every taken event: small ones copied together, large ones sent from their
    // own buffers (a reply carrying a whole file is not copied again on its way out).
    void write_events() {
        static constexpr std::string_view kData = "data: ";
        static constexpr std::string_view kEnd = "\n\n";
        copies_.clear();
        std::vector<net::const_buffer> parts;
        // A run of copied text is added to the parts once it is complete (a deque keeps the
        // strings in place as more are added).
        std::string* run = nullptr;
        for (const auto& event : batch_) {
            if (!run) run = &copies_.emplace_back();
            run->append(kData);
            if (event->size() <= limits().copied_event) {
                run->append(*event);
                run->append(kEnd);
                continue;
            }
            parts.push_back(net::buffer(*run));
            parts.push_back(net::buffer(*event));
            run = &copies_.emplace_back(kEnd);
        }
        if (run) parts.push_back(net::buffer(*run));
        send(plain(http::make_chunk(std::move(parts))), [](Connection& c) {
            c.out_.reset();
            c.batch_.clear();
            c.copies_.clear();
            c.pump();
        });
    }

    // Answers -----------------------------------------------------------------------------------

    // Whether the connection ends after this answer: asked by the answer or the client, or the
    // bridge is stopping.
    bool closing_after(bool answer_closes) const {
        return answer_closes || !reader_.keep_alive() || shared_->stopping.load();
    }

public:
    // On a pool thread, with a waiting caller's answer. Inside the gate: the connection and its
    // I/O thread stay alive meanwhile, and the stop waits.
    static void answer_from_task(const std::weak_ptr<Connection>& weak, Shared& shared, Answer answer, bool close) {
        // A caller calling back to back is served here call after call; each body runs outside the
        // gate, so that a stop never waits for one.
        for (;;) {
            std::optional<std::pair<std::string, Invocation>> call;
            shared.gate.run([&] {
                auto self = weak.lock();
                if (!self) return;
                if (self->hold_.load(std::memory_order_acquire) == Hold::owned) {
                    call = self->answer_and_await_next(self, shared, std::move(answer));
                } else {
                    self->write_from_task(self, std::move(answer), close);
                }
            });
            if (!call) return;
            answer = waiting_call_answer(shared, call->first, std::move(call->second));
        }
    }

    // Starts a command that answers later for a waiting caller; its answer goes by answer_later.
    static void start_later(const std::shared_ptr<Shared>& shared, const std::weak_ptr<Connection>& weak,
                            std::string_view name, Invocation invocation, bool close) {
        run_call(*shared, name, std::move(invocation), [shared, weak, close](CommandReply reply) {
            answer_later(weak, shared, reply_answer(std::move(reply)), close);
        });
    }

    // On whichever thread finished a command that answers later, with its waiting caller's answer.
    static void answer_later(const std::weak_ptr<Connection>& weak, const std::shared_ptr<Shared>& shared,
                             Answer answer, bool close) {
        shared->gate.run([&] {
            auto self = weak.lock();
            if (!self) return;
            // Owned (or owned, and its thread now wants it back to close it): this thread has the
            // whole connection, its socket perhaps out of the I/O thread's watch.
            const auto held = self->hold_.load(std::memory_order_acquire);
            if (held == Hold::owned || held == Hold::back_after_write) {
                self->answer_owned_later(self, shared, std::move(answer));
            } else {
                self->write_from_task(self, std::move(answer), close);
            }
        });
    }

    void answer(Answer answer) {
        if (phase_ == Phase::closed) return;
        stop_timer();
        const bool close = closing_after(answer.close);
        const bool refused = answer.close && answer.status >= 400;
        auto out = serialized(std::move(answer), close, reader_.method() == "HEAD");
        phase_ = Phase::answering;
        send(std::move(out), [close, refused](Connection& c) { c.after_answer(close, refused); });
    }

private:
    // An answer as it goes out. The body's own string is kept by it and sent from where it is
    // (moved, not copied).
    std::unique_ptr<Whole> serialized(Answer answer, bool close, bool head_only) const {
        auto out = std::make_unique<Whole>();
        out->text = std::move(answer.body);
        fill_head(out->message, answer.status, answer.headers, out->text.size(), close, limits().idle_between_requests,
                  answer.content_type);
        if (!head_only) out->message.body() = {out->text.data(), out->text.size()};
        return out;
    }

    // Who holds the connection while a waiting caller's body runs on the task pool. The
    // connection's own thread keeps everything but the answer: the task writes it (`writing`)
    // unless that thread has taken the connection back first (`back`: the caller sent more, went
    // away, or the connection must close), and once it is out (`written`) the task is done with
    // the connection, which that thread then finds at its next turn, with nothing handed to it.
    // A thread that must act while the task writes marks it (`back_after_write`) and the task
    // hands the connection back when its write is done. So one of them owns the socket at any
    // moment, and the common case costs neither thread a wake-up for the other.
    //
    // A caller that calls again as soon as it is answered hands its task the whole connection
    // instead (`owned`): the task's thread writes the answer, then awaits and reads the caller's
    // next call itself for a moment and serves it right there, the socket out of the I/O thread's
    // watch meanwhile, until something else comes or nothing does; it then hands the connection
    // back. A thread that must close it meanwhile marks it (`back_after_write`) and waits for that.
    // A command that answers later is owned the same way by whichever thread finishes it, which
    // awaits the next call in its own poll (see answer_owned_later) or else hands the connection back.
    enum class Hold { none, holding, writing, written, back, back_after_write, owned };

    // On the pool thread (inside the gate), with the answer of the body that just ran.
    void write_from_task(std::shared_ptr<Connection>& self, Answer answer, bool close) {
        auto held = Hold::holding;
        if (close || shared_->stopping.load() ||
            !hold_.compare_exchange_strong(held, Hold::writing, std::memory_order_acquire)) {
            // The connection closes after this answer, or its thread has taken it back: written there.
            net::post(executor(), [self = std::move(self), answer = std::move(answer)]() mutable {
                self->take_back([&](Connection& c) { c.answer(std::move(answer)); });
            });
            return;
        }
        auto out = serialized(std::move(answer), false, false);
        if (!write_at_once(fd_, *out)) {
            // The socket took part of it, or none: the rest goes from the connection's thread as
            // the socket takes it.
            net::post(executor(), [self = std::move(self), out = std::move(out)]() mutable {
                self->take_back([&](Connection& c) {
                    c.phase_ = Phase::answering;
                    c.send(std::move(out), [](Connection& c) { c.after_answer(false, false); });
                });
            });
            return;
        }
        // The caller's next request may take as long as the idle limit to come.
        answered_at_ = Clock::now();
        set_deadline(answered_at_ + limits().idle_between_requests);
        auto writing = Hold::writing;
        if (hold_.compare_exchange_strong(writing, Hold::written, std::memory_order_release)) return;
        // The connection's thread waits for the answer to be out (more came, or it must close).
        net::post(executor(),
                  [self = std::move(self)] { self->take_back([](Connection& c) { c.after_answer(false, false); }); });
    }

    // On the pool thread (inside the gate), which owns the whole connection: writes the answer,
    // then awaits the caller's next call and returns it, to be served by this thread, handing the
    // connection back to its thread for anything else.
    std::optional<std::pair<std::string, Invocation>> answer_and_await_next(std::shared_ptr<Connection>& self,
                                                                            Shared& shared, Answer answer) {
        if (!write_owned(self, shared, std::move(answer))) return std::nullopt;
        return next_call(self, shared);
    }

    // On the thread that owns the whole connection: writes the answer and, when it went out whole
    // and the connection stays owned, gets ready to read the caller's next request (true).
    // Otherwise the connection goes back to its thread, which answers or finishes the answer.
    bool write_owned(std::shared_ptr<Connection>& self, Shared& shared, Answer answer) {
        if (shared.stopping.load() || hold_.load(std::memory_order_acquire) != Hold::owned || closing_after(false)) {
            // The bridge stops, the connection's thread must close it, or the caller asked for the
            // connection to end with this answer: answered there.
            hand_back(self, [answer = std::move(answer)](Connection& c) mutable { c.answer(std::move(answer)); });
            return false;
        }
        auto out = serialized(std::move(answer), false, false);
        if (!write_at_once(fd_, *out)) {
            hand_back(self, [out = std::move(out)](Connection& c) mutable {
                c.phase_ = Phase::answering;
                c.send(std::move(out), [](Connection& c) { c.after_answer(false, false); });
            });
            return false;
        }
        reader_.next();
        return true;
    }

    // On the pool thread that owns the connection, once an answer is out: awaits the caller's next
    // request for a moment and returns it when it is another call of a task command that waits
    // for its answer, shown the token and come whole, to be run right here. Anything else (nothing
    // in time, a request still in parts when the moment is over, any other request, a refusal,
    // the caller gone, a stop) goes back to the connection's thread as it stands, and nothing is
    // returned: this thread is then done with the connection.
    std::optional<std::pair<std::string, Invocation>> next_call(std::shared_ptr<Connection>& self, Shared& shared) {
        if (!detach()) {
            hand_back(self, [](Connection& c) { c.resume_reading(false); });
            return std::nullopt;
        }
        const auto wait = limits().next_call_wait;
        const auto most = Clock::now() + 2 * wait;
        auto until = Clock::now() + wait;
        std::optional<std::string> name;  // the call, once its head was judged here
        for (;;) {
            bool more = false;
            if (auto call = owned_call(shared, false, name, more)) return call;
            if (!more) {
                hand_back(self, [](Connection& c) { c.resume_reading(false); });
                return std::nullopt;
            }
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
            if (shared.stopping.load() || hold_.load(std::memory_order_acquire) != Hold::owned || left <= 0) {
                // Quiet for the moment: the caller no longer calls as soon as answered.
                if (left <= 0) calls_back_to_back_ = false;
                hand_back(self, [body = name.has_value()](Connection& c) { c.resume_reading(body); });
                return std::nullopt;
            }
            // A read that waits here (at most the wait, the socket's own limit while it is out of
            // the watch): one system call for each piece of the request.
            const auto room = reader_.room(name ? limits().body_read : limits().head_read);
            const ssize_t n = ::recv(fd_, room.data(), room.size(), 0);
            if (n > 0) {
                reader_.received(static_cast<std::size_t>(n));
                until = std::min(most, Clock::now() + wait);
            } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                // The caller went away (or the connection failed).
                hand_back(self, [](Connection& c) { c.close(); });
                return std::nullopt;
            }
        }
    }

    // The caller's next call as far as it came, read on the thread that owns the connection: the
    // call once it came whole; else nothing, with `more` set while the rest is still to come, or
    // left unset for anything but a plain call (of a command that answers later, when `later`)
    // shown the token, which the connection's own thread then serves. `name` keeps the call while
    // its body comes, once its head was judged.
    std::optional<std::pair<std::string, Invocation>> owned_call(Shared& shared, bool later,
                                                                 std::optional<std::string>& name, bool& more) {
        for (;;) {
            switch (reader_.advance()) {
                case RequestReader::Step::more:
                    more = true;
                    return std::nullopt;
                case RequestReader::Step::head:
                    if (!name && (name = plain_call(shared, later))) {
                        const auto judged = bridge_detail::judge(reader_, server_.keys, limits());
                        if (judged.trusted && !judged.answer) {
                            reader_.read_body(limits().body);
                            continue;
                        }
                    }
                    name.reset();
                    return std::nullopt;
                case RequestReader::Step::request: {
                    if (!name) return std::nullopt;
                    const bool is_json =
                        !reader_.field("Content-Type").value_or("").starts_with("application/octet-stream");
                    std::pair call{std::move(*name), Invocation{reader_.take_body(), is_json}};
                    name.reset();
                    return call;
                }
                case RequestReader::Step::refused:
                    name.reset();
                    return std::nullopt;
            }
        }
    }

    // The command of the request whose head was read when it may be served by the thread that
    // owns the connection: a call of a task command (`later`: of one that answers later) that
    // waits for its answer, with nothing to answer before its body ("100 Continue").
    std::optional<std::string> plain_call(Shared& shared, bool later = false) const {
        if (reader_.field(kCallHeader) || reader_.field("Expect")) return std::nullopt;
        const auto name = invoked_command(reader_.method(), reader_.target_parts());
        if (!name) return std::nullopt;
        const CommandSpec* spec = shared.dispatcher.find(*name);
        if (!spec || spec->run != RunKind::task || spec->waits_for_window || static_cast<bool>(spec->later) != later)
            return std::nullopt;
        return std::string(*name);
    }

    // On the thread that finished a command that answers later, which owns the connection: writes
    // the answer, then awaits the caller's next call in that thread's own wait, if it offers one
    // (PollBeside), else hands the connection back.
    void answer_owned_later(std::shared_ptr<Connection>& self, const std::shared_ptr<Shared>& shared, Answer answer) {
        if (!write_owned(self, *shared, std::move(answer))) return;
        auto* beside = platform::PollBeside::current();
        // A thread with no poll of its own to offer (the pool's, for an MCP server over HTTP):
        // owning the connection only costs its thread a hand-back, so this caller's calls are
        // held as a task's are until it pauses.
        if (!beside) later_unwatched_ = true;
        // Bytes already come (a request sent right behind the last) are the I/O thread's to serve.
        if (!beside || reader_.begun() || !detach()) {
            hand_back(self, [](Connection& c) { c.resume_reading(false); });
            return;
        }
        beside_call_.reset();
        const auto now = Clock::now();
        watch_beside(self, shared, *beside, now + limits().next_call_wait, now + 2 * limits().next_call_wait);
    }

    // Awaits the caller's next request (or the rest of it) in the wait of `beside`'s thread until
    // `until` (never past `most`).
    void watch_beside(std::shared_ptr<Connection>& self, const std::shared_ptr<Shared>& shared,
                      platform::PollBeside& beside, Clock::time_point until, Clock::time_point most) {
        const bool watched = beside.watch(fd_, std::min(until, most),
                                          [weak = std::weak_ptr<Connection>(self), shared, most](auto event) {
                                              on_beside(weak, shared, event, most);
                                          });
        if (!watched) hand_back(self, [body = beside_call_.has_value()](Connection& c) { c.resume_reading(body); });
    }

    // On the thread whose wait watched the socket: reads what came; a whole call of a command that
    // answers later is started right here, outside the gate (so that a stop never waits for it).
    static void on_beside(const std::weak_ptr<Connection>& weak, const std::shared_ptr<Shared>& shared,
                          platform::PollBeside::Event event, Clock::time_point most) {
        std::optional<std::pair<std::string, Invocation>> call;
        std::weak_ptr<Connection> caller;
        shared->gate.run([&] {
            auto self = weak.lock();
            if (!self) return;
            call = self->read_beside(self, shared, event, most);
            if (call) caller = weak;
        });
        if (call) start_later(shared, caller, call->first, std::move(call->second), false);
    }

    // Reads the caller's next request when its socket has something (or hands the connection back
    // for anything but a plain call of a command that answers later, come whole).
    std::optional<std::pair<std::string, Invocation>> read_beside(std::shared_ptr<Connection>& self,
                                                                  const std::shared_ptr<Shared>& shared,
                                                                  platform::PollBeside::Event event,
                                                                  Clock::time_point most) {
        const auto resume = [&] {
            const bool body = std::exchange(beside_call_, std::nullopt).has_value();
            hand_back(self, [body](Connection& c) { c.resume_reading(body); });
            return std::nullopt;
        };
        if (event != platform::PollBeside::Event::ready || shared->stopping.load() ||
            hold_.load(std::memory_order_acquire) != Hold::owned) {
            // Quiet for the moment: the caller no longer calls as soon as answered.
            if (event == platform::PollBeside::Event::timed_out) calls_back_to_back_ = later_unwatched_ = false;
            return resume();
        }
        const auto room = reader_.room(beside_call_ ? limits().body_read : limits().head_read);
        const ssize_t n = ::recv(fd_, room.data(), room.size(), MSG_DONTWAIT);
        if (n > 0) {
            reader_.received(static_cast<std::size_t>(n));
        } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            // The caller went away (or the connection failed).
            hand_back(self, [](Connection& c) { c.close(); });
            return std::nullopt;
        }
        bool more = false;
        if (auto call = owned_call(*shared, true, beside_call_, more)) return call;
        if (auto* beside = platform::PollBeside::current(); more && beside) {
            watch_beside(self, shared, *beside, Clock::now() + limits().next_call_wait, most);
            return std::nullopt;
        }
        return resume();
    }

    // From the pool thread that owns the connection: back to the connection's thread, which goes
    // on with `then` (the socket in its watch again first).
    template <class Then>
    void hand_back(std::shared_ptr<Connection>& self, Then then) {
        attach();
        net::post(executor(), [self = std::move(self), then = std::move(then)]() mutable { self->take_back(then); });
    }

    // While the pool thread that owns the connection awaits its next request itself, the socket is
    // out of its I/O thread's watch, so that the request does not wake that thread too, and its
    // reads block, each for at most the wait (the socket's receive limit); it goes back before
    // that thread has anything to do with it. False when it could not be taken out.
    bool detach() {
        if (detached_) return true;
        if (!read_limit_set_) {
            // Set once: the socket's own reads never block (they go by its I/O thread's watch).
            const auto wait = std::chrono::duration_cast<std::chrono::microseconds>(limits().next_call_wait).count();
            const timeval limit{static_cast<time_t>(wait / 1000000), static_cast<suseconds_t>(wait % 1000000)};
            if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) return false;
            read_limit_set_ = true;
        }
        beast::error_code ec;
        stream_.socket().release(ec);
        if (ec) return false;
        detached_ = true;
        const int flags = ::fcntl(fd_, F_GETFL);
        if (flags >= 0) ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
        return true;
    }
    void attach() {
        if (!std::exchange(detached_, false)) return;
        beast::error_code ec;
        stream_.socket().assign(tcp::v4(), fd_, ec);
        if (!ec) stream_.socket().non_blocking(true, ec);
        // Not watched again: the connection cannot go on, and its next read fails and closes it.
        if (ec) ::shutdown(fd_, SHUT_RDWR);
    }

    // On the connection's thread, when the pool thread that owned it hands it back with what it
    // read of the next request (`body`: its head was judged and its body is being read).
    void resume_reading(bool body) {
        // The bridge stops: a connection between two requests goes now, as on_stop would have.
        if (!body && shared_->stopping.load()) {
            close();
            return;
        }
        if (body) {
            phase_ = Phase::body;
            process();
            return;
        }
        wait_for_request(limits().idle_between_requests);
    }

    // On the connection's thread, when the task hands the connection back.
    template <class Then>
    void take_back(Then&& then) {
        hold_.store(Hold::none, std::memory_order_relaxed);
        if (phase_ == Phase::closed) return;
        if (std::exchange(close_wanted_, false)) {
            close();
            return;
        }
        then(*this);
    }

    // On the connection's thread, when something happened to the connection while a body ran
    // (a read completed): true when the task has written its answer (the connection goes on
    // here); else the task is told to hand the connection back once it is done with it.
    bool task_has_answered() {
        auto held = hold_.load(std::memory_order_acquire);
        for (;;) {
            switch (held) {
                case Hold::none:
                    return true;
                case Hold::written:
                    hold_.store(Hold::none, std::memory_order_relaxed);
                    return true;
                case Hold::holding:
                    if (hold_.compare_exchange_weak(held, Hold::back, std::memory_order_acq_rel)) return false;
                    break;
                case Hold::writing:
                case Hold::owned:
                    if (hold_.compare_exchange_weak(held, Hold::back_after_write, std::memory_order_acq_rel))
                        return false;
                    break;
                case Hold::back:
                case Hold::back_after_write:
                    return false;
            }
        }
    }

    // On the connection's thread, before its socket is closed: false while the task writes to it
    // or owns it (the close then waits for its hand-back; an owned socket is shut at once, which
    // ends a wait for the caller's next request there); a task that has not begun writing never
    // will.
    bool task_lets_go() {
        auto held = hold_.load(std::memory_order_acquire);
        for (;;) {
            switch (held) {
                case Hold::owned:
                    if (hold_.compare_exchange_weak(held, Hold::back_after_write, std::memory_order_acq_rel)) {
                        // Ended for the client now, whatever that thread is doing.
                        ::shutdown(fd_, SHUT_RDWR);
                        return false;
                    }
                    break;
                case Hold::holding:
                    if (hold_.compare_exchange_weak(held, Hold::back, std::memory_order_acq_rel)) return true;
                    break;
                case Hold::writing:
                    if (hold_.compare_exchange_weak(held, Hold::back_after_write, std::memory_order_acq_rel))
                        return false;
                    break;
                case Hold::back_after_write:
                    return false;
                case Hold::none:
                case Hold::written:
                case Hold::back:
                    return true;
            }
        }
    }

private:
    // The command a request names: POST /invoke/NAME (the request's own text, until the next request).
    static std::optional<std::string_view> invoked_command(std::string_view method,
                                                           const bridge_detail::Target& target) {
        static constexpr std::string_view kInvoke = "/invoke/";
        if (method != "POST" || !target.path.starts_with(kInvoke) || target.path.size() <= kInvoke.size())
            return std::nullopt;
        return std::string_view(target.path).substr(kInvoke.size());
    }

    void after_answer(bool close, bool refused) {
        // The answer is out: what it held goes now, not when the next one comes.
        out_.reset();
        if (close) {
            if (refused) {
                drain();
            } else {
                this->close();
            }
            return;
        }
        reader_.next();
        // The client went away (or the read failed) while its call ran.
        if (auto held = std::exchange(read_held_, std::nullopt); held && *held) {
            this->close();
            return;
        }
        wait_for_request(limits().idle_between_requests);
    }

    // Where bytes that are read only to be dropped go: one buffer per I/O thread serves every
    // connection that thread reads.
    static std::array<char, 64 * 1024>& sink() {
        static thread_local std::array<char, 64 * 1024> buffer;
        return buffer;
    }

    // The refused request's body may still be on its way: stop sending, read and drop it.
    void drain() {
        phase_ = Phase::draining;
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        drained_ = 0;
        drain_more();
    }

    void drain_more() {
        stream_.expires_after(limits().drain_silence);
        stream_.async_read_some(net::buffer(sink()), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
            if (self->phase_ == Phase::closed) return;
            self->drained_ += n;
            if (ec || self->drained_ >= self->limits().drain_bytes) {
                self->close();
                return;
            }
            self->drain_more();
        });
    }

    // Writes `out` whole (as far as it is meant to go), a stall of the write limit ending the
    // connection, then runs `then`.
    template <class Then>
    void send(std::unique_ptr<Outgoing> out, Then then) {
        out_ = std::move(out);
        go_on(std::move(then));
    }
    // Goes on writing what is being written (a picture's next piece).
    template <class Then>
    void go_on(Then then) {
        after_write_ = std::function<void(Connection&)>(std::move(then));
        writing_ = true;
        if ((phase_ == Phase::streaming || phase_ == Phase::answering) && direct_depth_ < kDirectDepth) {
            write_now();
            return;
        }
        out_->next(buffers_);
        if (buffers_.empty()) {
            on_written({});
            return;
        }
        write_more();
    }

    // An answer, or an event stream's chunk, goes out at once when the socket takes it whole,
    // which it almost always does (a caller reads its answer; a page reads as events come): no
    // deadline to set and clear and no completion to hand round, the cost every call and every
    // gather of a paced stream would otherwise pay. What the socket does not take at once is
    // written asynchronously from where it stopped, within the write limit.
    void write_now() {
        beast::error_code ec;
        // The serializer may give a message in more than one step: the next is tried while the
        // socket has taken the last whole.
        for (out_->next(buffers_); !buffers_.empty(); out_->next(buffers_)) {
            const std::size_t offered = beast::buffer_bytes(buffers_);
            const std::size_t n = stream_.socket().write_some(buffers_, ec);
            if (n > 0) out_->consume(n);
            if (ec || n < offered) break;
        }
        if (ec == net::error::would_block || ec == net::error::try_again) ec = {};
        ++direct_depth_;
        on_written(ec);
        --direct_depth_;
    }

    // Writes what out_->next() last gave once the socket has room.
    // Its limit is the bridge's sweep's: an answer that stops moving for the write limit ends the
    // connection (see expire).
    void write_more() {
        unsent_ = unsent_bytes();
        set_deadline(Clock::now() + limits().write_stall);
        stream_.socket().async_write_some(buffers_, [self = shared_from_this()](beast::error_code ec, std::size_t n) {
            if (self->phase_ == Phase::closed) return;
            self->deadline_ = Clock::time_point::max();
            if (n > 0) self->out_->consume(n);
            self->on_written(ec);
        });
    }

    // What the socket still holds of what was written to it (not yet taken by the client); -1 when
    // it cannot be told.
    int unsent_bytes() const {
        int bytes = 0;
        return ::ioctl(fd_, SIOCOUTQ, &bytes) == 0 ? bytes : -1;
    }

    void on_written(beast::error_code ec) {
        if (phase_ == Phase::closed) return;
        if (ec) {
            close();
            return;
        }
        out_->next(buffers_);
        if (!buffers_.empty()) {
            // The rest waits for room in the socket.
            write_more();
            return;
        }
        writing_ = false;
        if (phase_ == Phase::streaming) last_sent_ = Clock::now();
        auto then = std::move(after_write_);
        after_write_ = nullptr;
        then(*this);
    }

    Bridge::Impl& server_;
    std::shared_ptr<Shared> shared_;
    const int fd_;
    beast::tcp_stream stream_;
    // A gathering stream waits for its thread's tick (see GatherTick): listed there, and due.
    bool in_tick_ = false;
    bool tick_due_ = false;
    // An event stream's keep-alive comment (a stream's alone), and when the stream last sent anything.
    std::optional<net::steady_timer> keep_alive_timer_;
    Clock::time_point last_sent_ = Clock::now();
    const Clock::time_point since_;
    // Everything below is the connection's strand's alone (other threads only post to it), but for
    // what the accepting and the sweep read.
    std::atomic<Phase> phase_ = Phase::waiting;
    std::atomic<bool> trusted_ = false;
    bool head_timed_out_ = false;
    // When what the connection waits for (the next request, the rest of a head, more of a body)
    // is late; max when it waits for nothing of the client.
    std::atomic<Clock::time_point> deadline_ = Clock::time_point::max();
    // Bytes of a request were seen waiting in the socket since the last read.
    std::atomic<bool> bytes_waiting_ = false;
    // A waiting caller's answer while its body runs (see Hold), the read open meanwhile and what
    // it brought, and a close asked for while the body's thread wrote to the socket.
    std::atomic<Hold> hold_ = Hold::none;
    // Whether the caller calls again as soon as it is answered (its last call came within the
    // moment the next one is awaited for), when the last answer went out, and whether the socket
    // is out of its I/O thread's watch.
    bool calls_back_to_back_ = false;
    // The call whose head was judged on the thread that owns the connection, while its body comes.
    std::optional<std::string> beside_call_;
    // Whether the last call that answers later was finished on a thread that offered no poll.
    bool later_unwatched_ = false;
    Clock::time_point answered_at_{};
    bool detached_ = false;
    bool read_limit_set_ = false;
    bool reading_ = false;
    std::optional<beast::error_code> read_held_;
    bool close_wanted_ = false;
    RequestReader reader_{server_.options.limits};

    // What is being written, the buffers of its next write, and what comes after it.
    std::unique_ptr<Outgoing> out_;
    std::vector<net::const_buffer> buffers_;
    std::function<void(Connection&)> after_write_;
    bool writing_ = false;
    // What the socket held unsent when the write began waiting, or when the client was last seen
    // taking some of it.
    int unsent_ = -1;
    // How many direct writes of an event stream are under way on this call stack: a stream whose
    // events keep coming as fast as they are written falls back to asynchronous writes rather than
    // nesting without end.
    static constexpr int kDirectDepth = 8;
    int direct_depth_ = 0;
    std::size_t drained_ = 0;

    // A workspace picture on its way out.
    std::shared_ptr<tools::ImageFile> image_;
    uint64_t image_size_ = 0;
    uint64_t image_sent_ = 0;
    bool image_close_ = false;
    std::shared_ptr<std::string> image_piece_;

    // The event stream.
    std::shared_ptr<EventListener> listener_;
    std::vector<std::shared_ptr<const std::string>> batch_;
    std::deque<std::string> copies_;
};

core::Status Bridge::Impl::bind_port() {
    if (options.port) {
        if (*options.port == 0) {
            if (!bind_to(0)) return core::fail("cannot listen on 127.0.0.1");
            return core::ok();
        }
        if (!bind_to(*options.port)) return core::fail("port " + std::to_string(*options.port) + " is busy");
        return core::ok();
    }
    // The page's local storage belongs to its origin, so the port is kept from run to run.
    const auto file = options.app_data_dir / kBridgeFile;
    auto recorded = options.app_data_dir.empty() ? std::nullopt : read_recorded_port(file);
    if (recorded && bind_to(*recorded)) return core::ok();
    if (!bind_to(0)) return core::fail("cannot listen on 127.0.0.1");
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

bool Bridge::Impl::bind_to(uint16_t wanted) {
    beast::error_code ec;
    tcp::acceptor candidate(accept_strand);
    candidate.open(tcp::v4(), ec);
    // No SO_REUSEPORT: two instances must never share a port.
    if (!ec) candidate.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) candidate.bind(tcp::endpoint(net::ip::make_address_v4(kLoopbackHost), wanted), ec);
    // The system's largest queue: a page opens several connections at once, and one beyond a
    // short queue is dropped and only tried again by the client a second later.
    if (!ec) candidate.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return false;
    port = candidate.local_endpoint(ec).port();
    if (ec) return false;
    acceptor = std::move(candidate);
    return true;
}

void Bridge::Impl::accept_next() {
    // Each connection goes to the next I/O thread in turn; this handler runs on the accepting one.
    auto& context = *contexts[next_context++ % contexts.size()];
    acceptor.async_accept(context.get_executor(), [this](beast::error_code ec, tcp::socket socket) {
        if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
        if (!ec) {
            on_accept(std::move(socket));
        } else if (ec == net::error::no_descriptors || ec.value() == ENFILE || ec == net::error::no_buffer_space ||
                   ec == net::error::no_memory) {
            on_out_of_descriptors(ec);
            return;
        }
        accept_next();
    });
}

// The process (or the system) has no descriptor left for a new connection. Said once, with the
// limit (again only after a quiet minute: a shortage comes and goes with each closed connection,
// and one line says it as well as a thousand). The caller waiting in the listen queue is not left
// hanging: the descriptor kept in reserve is let go for a moment to take it and answer 503, and
// accepting is tried again shortly (not at once, which would spin while nothing frees up).
void Bridge::Impl::on_out_of_descriptors(const beast::error_code& ec) {
    const auto now = Clock::now();
    const bool said = out_of_descriptors_at && now - *out_of_descriptors_at < options.limits.shortage_quiet;
    out_of_descriptors_at = now;
    if (!said) {
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        core::log::warn(kBridgeTarget,
                        "Bridge is out of file descriptors: new connections are refused until some close",
                        {{"error", ec.message()}, {"open_files_limit", static_cast<unsigned long>(limit.rlim_cur)}});
    }
    // A place held by a connection that has nothing to say is the first to give way (its client
    // is told so), and the caller waiting takes its descriptor.
    bool gave_way = false;
    {
        std::lock_guard lock(mu);
        gave_way = give_up_a_place();
    }
    if (gave_way) {
        accept_next();
        return;
    }
    if (reserve_fd >= 0) {
        ::close(reserve_fd);
        reserve_fd = -1;
        for (std::size_t i = 0; i < options.limits.shortage_refusals; ++i) {
            const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) break;
            refuse_socket(fd, kOutOfDescriptorsText);
            ::close(fd);
        }
        reserve_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    accept_pause.expires_after(options.limits.accept_pause);
    accept_pause.async_wait([this](beast::error_code wait_ec) {
        if (!wait_ec) accept_next();
    });
}

void refuse_at_once(tcp::socket& socket) {
    refuse_socket(socket.native_handle(), kTooManyText);
    beast::error_code ignored;
    socket.close(ignored);
}

void GatherTick::on_tick() {
    // Taken out first: a stream that goes on gathering lists itself again as it is pumped.
    auto listed = std::exchange(listed_, {});
    for (auto& weak : listed)
        if (auto connection = weak.lock()) connection->on_tick();
    if (listed_.empty()) disarm();
}

void Bridge::Impl::on_accept(tcp::socket socket) {
    if (stopping.load()) {
        refuse_socket(socket.native_handle(), kShuttingDownText);
        beast::error_code ignored;
        socket.close(ignored);
        return;
    }
    beast::error_code ignored;
    // Small answers go out at once instead of waiting for the peer's delayed acknowledgement.
    socket.set_option(tcp::no_delay(true), ignored);
    std::shared_ptr<Connection> connection;
    {
        std::lock_guard lock(mu);
        if (!make_room()) {
            refuse_at_once(socket);
            return;
        }
        connection = std::make_shared<Connection>(*this, std::move(socket));
        connection->slot = connections.insert(connections.end(), connection);
        ++untrusted;
        open.fetch_add(1);
    }
    net::dispatch(connection->executor(), [connection] { connection->start(); });
}

// Accept never waits for a place. Connections that have not shown the token may hold only part
// of the places; when a newcomer needs one, a refused connection of theirs still draining its
// request goes first, then one whose client has already closed or whose head has begun and
// stalled or comes a few bytes at a time, the oldest first; then the oldest that has sent nothing
// for a moment, then the oldest of those that have sent nothing yet. A legitimate caller sends its
// whole request as soon as it connects, or a moment later, so however many such connections there
// are, and however young, the ones that go are theirs. A connection whose request already waits
// to be read is never chosen (it is about to be served), and the one that goes is looked at again
// on its own thread and told so (503). Only when every place is held by connections that showed
// the token or have a request waiting is the newcomer refused, at once, with the same answer. The
// place is free at once.
bool Bridge::Impl::make_room() {
    const auto has_room = [&] {
        return connections.size() < std::max<std::size_t>(1, options.limits.connections) &&
               untrusted < options.limits.untrusted_connections();
    };
    while (!has_room())
        if (!give_up_a_place()) return false;
    return true;
}

bool Bridge::Impl::give_up_a_place() {
    const auto now = Clock::now();
    // A connection without the token already refused and draining its request goes first: found
    // without looking at any socket. (One that showed the token drains its refused body so that its
    // client reads the refusal: it is never dropped for room, and its drain is bounded.)
    std::shared_ptr<Connection> victim;
    for (const auto& c : connections)
        if (c->phase() == Connection::Phase::draining && !c->trusted()) {
            victim = c;
            break;
        }
    // Else, from a look at the sockets of the connections without the token that wait for (or
    // read) a head, oldest first: the first whose client has closed, whose head stalled or that
    // trickles (the look ends there: a flood of such newcomers costs a look or a few each);
    // failing that, the oldest that has sent nothing for a moment, then the oldest that has sent
    // nothing yet. A client slow to send its first bytes, however old, goes only after those.
    if (!victim) {
        std::shared_ptr<Connection> quiet, silent;
        for (const auto& c : connections) {
            const auto phase = c->phase();
            if (c->trusted() || (phase != Connection::Phase::waiting && phase != Connection::Phase::head)) continue;
            const auto seen = c->peek();
            if (seen == Connection::Peek::request_waiting) continue;
            if (seen != Connection::Peek::nothing_yet || phase == Connection::Phase::head) {
                victim = c;
                break;
            }
            if (!quiet && now - c->since() >= options.limits.evict_after) quiet = c;
            if (!silent) silent = c;
        }
        if (!victim) victim = quiet ? quiet : silent;
    }
    if (victim) {
        unlist(*victim);
        if (victim->phase() == Connection::Phase::draining) {
            net::post(victim->executor(), [victim] { victim->close(); });
        } else {
            net::post(victim->executor(), [victim] { victim->give_way(kTooManyText); });
        }
        return true;
    }
    // Event streams whose page has gone but whose end has not been read yet go now.
    std::vector<std::shared_ptr<Connection>> gone;
    for (const auto& c : connections)
        if (c->phase() == Connection::Phase::streaming && c->peek() == Connection::Peek::peer_gone) gone.push_back(c);
    for (const auto& c : gone) {
        unlist(*c);
        net::post(c->executor(), [c] { c->close(); });
    }
    return !gone.empty();
}

// Connections move their deadlines on at every request, so the one timer is set again only when a
// deadline comes before the time it is set for (rarely: deadlines only move later while a
// connection is served). When it fires, the late connections are told, and it is set for the
// earliest deadline left, if any.
void Bridge::Impl::deadline_at(Clock::time_point when) {
    // Most often the sweep is set already for an earlier time: nothing to do, and no lock taken.
    // (Either this sees a sweep that has begun, or that sweep sees this deadline.)
    if (sweep_hint.load() <= when) return;
    std::lock_guard lock(mu);
    arm_sweep(when);
}

void Bridge::Impl::arm_sweep(Clock::time_point when) {
    if (sweep_at && *sweep_at <= when) return;
    sweep_at = when;
    sweep_hint = when;
    sweep_timer.expires_at(when);
    sweep_timer.async_wait([this](beast::error_code ec) {
        if (ec) return;
        sweep();
    });
}

void Bridge::Impl::sweep() {
    std::lock_guard lock(mu);
    sweep_at.reset();
    sweep_hint = Clock::time_point::max();
    const auto now = Clock::now();
    auto next = Clock::time_point::max();
    for (const auto& c : connections) {
        if (c->expired(now)) {
            net::post(c->executor(), [c, now] { c->expire(now); });
        } else {
            next = std::min(next, c->deadline());
        }
    }
    if (next != Clock::time_point::max()) arm_sweep(next);
}

void Bridge::Impl::trust(Connection& connection) {
    // Once trusted, always: a kept-alive connection's later requests take no lock for it.
    if (connection.trusted()) return;
    std::lock_guard lock(mu);
    if (connection.trusted()) return;
    connection.mark_trusted();
    if (connection.listed) --untrusted;
}

void Bridge::Impl::release(Connection& connection) {
    std::lock_guard lock(mu);
    unlist(connection);
}

void Bridge::Impl::unlist(Connection& connection) {
    if (!connection.listed) return;
    connection.listed = false;
    if (!connection.trusted()) --untrusted;
    connections.erase(connection.slot);
    if (open.fetch_sub(1) == 1 && stopping.load()) {
        std::lock_guard lock(stop_mu);
        stop_signal.notify_all();
    }
}

void Bridge::Impl::relist(const std::shared_ptr<Connection>& connection) {
    std::lock_guard lock(mu);
    if (connection->listed) return;
    connection->listed = true;
    connection->slot = connections.insert(connections.end(), connection);
    if (!connection->trusted()) ++untrusted;
    open.fetch_add(1);
}

Bridge::Bridge(Dispatcher& dispatcher, EventBus& events, BridgeOptions options)
    : impl_(std::make_unique<Impl>(dispatcher, events, std::move(options))) {}

Bridge::~Bridge() {
    stop();
}

core::Status Bridge::start() {
    auto& s = *impl_;
    auto& shared = *s.shared;
    s.token = s.options.token.empty() ? new_bridge_token() : s.options.token;
    shared.assets = s.options.assets ? s.options.assets : &EmbeddedAssets::instance();
    shared.assets_stored = dynamic_cast<const EmbeddedAssets*>(shared.assets) != nullptr;
    shared.plugin_options.has_window = s.options.has_window;
    shared.plugin_options.home_dir = s.options.home_dir;
    shared.plugin_options.open_with_default = s.options.open_with_default;
    shared.plugin_options.file_dialog = s.options.file_dialog;
    shared.workspace_roots = s.options.workspace_roots;
    TRY(s.bind_port());
    s.keys.host = std::string(kLoopbackHost) + ":" + std::to_string(s.port);
    s.keys.origin = "http://" + s.keys.host;
    s.keys.cookie = "kestrune_token_" + std::to_string(s.port);
    s.keys.token = s.token;
    // The socket listens already: a client that connects before the loop runs waits in the
    // system's queue, so the address can be announced at once.
    s.reserve_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    s.accept_next();
    for (auto& context : s.contexts) {
        s.work.push_back(net::make_work_guard(*context));
        s.io_threads_running.emplace_back([&s, &context = *context] {
            pthread_setname_np(pthread_self(), "kst-bridge");
            for (;;) {
                try {
                    context.run();
                    return;
                } catch (const std::exception& e) {
                    // A handler must not throw; if one does, the bridge keeps serving the others.
                    core::log::error(kBridgeTarget, "Bridge handler failed", {{"error", e.what()}});
                }
            }
        });
    }
    core::log::info(kBridgeTarget, "Bridge listening", {{"port", static_cast<int>(s.port)}});
    return core::ok();
}

void Bridge::stop() {
    auto& s = *impl_;
    if (s.stopping.exchange(true)) return;
    s.shared->stopping.store(true);
    if (s.io_threads_running.empty()) return;
    // Wake every event stream first: each ends cleanly once its close reaches it.
    s.shared->events.close_all();
    const auto each_connection = [&s](void (Connection::*what)()) {
        std::lock_guard lock(s.mu);
        for (const auto& c : s.connections) net::post(c->executor(), [c, what] { ((*c).*what)(); });
    };
    s.shared->gate.post(s.accept_strand, [&s, each_connection] {
        beast::error_code ignored;
        s.acceptor.close(ignored);
        s.accept_pause.cancel();
        each_connection(&Connection::on_stop);
        if (s.open.load() == 0) {
            std::lock_guard lock(s.stop_mu);
            s.stop_signal.notify_all();
        }
    });
    {
        // Requests under way are answered (their bodies run on the task pools) before the end.
        std::unique_lock lock(s.stop_mu);
        if (!s.stop_signal.wait_for(lock, s.options.limits.stop_wait, [&s] { return s.open.load() == 0; }))
            core::log::warn(kBridgeTarget, "Bridge connections still busy at stop",
                            {{"count", static_cast<unsigned long>(s.open.load())}});
    }
    each_connection(&Connection::close);
    {
        // The closes are quick: each runs on its connection's strand.
        std::unique_lock lock(s.stop_mu);
        s.stop_signal.wait_for(lock, std::chrono::seconds(1), [&s] { return s.open.load() == 0; });
    }
    s.work.clear();
    for (auto& context : s.contexts) context->stop();
    for (auto& t : s.io_threads_running) t.join();
    if (s.reserve_fd >= 0) ::close(std::exchange(s.reserve_fd, -1));
    // Work still on the pools finds the bridge gone and drops its answer.
    s.shared->gate.close();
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
    return impl_->keys.cookie;
}
std::size_t Bridge::open_connections() const {
    return impl_->open.load();
}

}  // namespace kestrune::desktop
