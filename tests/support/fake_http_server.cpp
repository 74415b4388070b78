#include "support/fake_http_server.hpp"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <thread>

namespace kestrune::test {

namespace {

// Every connection gets its own thread, so long scripted streams never starve the accept loop
// (cpp-httplib's default pool has a fixed number of workers).
// Each task is one connection: `on_closed` hears when one ends.
class FakeServerThreadPerConnection : public httplib::TaskQueue {
public:
    explicit FakeServerThreadPerConnection(std::function<void()> on_closed) : on_closed_(std::move(on_closed)) {}

    void enqueue(std::function<void()> fn) override {
        std::lock_guard lock(mu_);
        reap_locked();
        auto done = std::make_shared<std::atomic<bool>>(false);
        workers_.push_back(Worker{std::thread([fn = std::move(fn), done, on_closed = on_closed_] {
                                      fn();
                                      done->store(true);
                                      on_closed();
                                  }),
                                  done});
    }
    void shutdown() override {
        std::list<Worker> workers;
        {
            std::lock_guard lock(mu_);
            workers.swap(workers_);
        }
        for (auto& w : workers) {
            if (w.thread.joinable()) w.thread.join();
        }
    }

private:
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    void reap_locked() {
        for (auto it = workers_.begin(); it != workers_.end();) {
            if (it->done->load()) {
                it->thread.join();
                it = workers_.erase(it);
            } else {
                ++it;
            }
        }
    }
    std::function<void()> on_closed_;
    std::mutex mu_;
    std::list<Worker> workers_;
};

std::string fake_route_key(std::string_view method, std::string_view path) {
    std::string key(method);
    key += ' ';
    key += path;
    return key;
}

bool fake_iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Scripted responses

std::string SseEvent::encode() const {
    std::string out;
    if (!event.empty()) out += "event: " + event + "\n";
    if (id) out += "id: " + *id + "\n";
    size_t start = 0;
    for (;;) {
        size_t nl = data.find('\n', start);
        out += "data: " + data.substr(start, nl == std::string::npos ? std::string::npos : nl - start) + "\n";
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    out += "\n";
    return out;
}

ScriptedResponse ScriptedResponse::text(int status, std::string body, std::string content_type) {
    ScriptedResponse r;
    r.status = status;
    r.content_type = std::move(content_type);
    if (!body.empty()) r.pieces.push_back({std::move(body), {}});
    return r;
}

ScriptedResponse ScriptedResponse::json(int status, std::string body) {
    return text(status, std::move(body), "application/json");
}

ScriptedResponse ScriptedResponse::sse(const std::vector<SseEvent>& events) {
    ScriptedResponse r;
    r.content_type = "text/event-stream";
    r.chunked = true;
    r.headers.add("Cache-Control", "no-cache");
    for (const auto& e : events) r.pieces.push_back({e.encode(), e.delay_before});
    return r;
}

std::string ScriptedResponse::body() const {
    std::string out;
    for (const auto& p : pieces) out += p.bytes;
    return out;
}

ScriptedResponse& ScriptedResponse::split_at(const std::vector<size_t>& offsets, std::chrono::milliseconds pause) {
    std::string all = body();
    std::vector<size_t> cuts;
    for (size_t o : offsets) {
        if (o > 0 && o < all.size() && (cuts.empty() || o > cuts.back())) cuts.push_back(o);
    }
    pieces.clear();
    size_t start = 0;
    for (size_t i = 0; i <= cuts.size(); ++i) {
        size_t end = i < cuts.size() ? cuts[i] : all.size();
        if (end > start || (all.empty() && i == 0)) {
            if (end > start)
                pieces.push_back(
                    {all.substr(start, end - start), pieces.empty() ? std::chrono::milliseconds{} : pause});
        }
        start = end;
    }
    return *this;
}

ScriptedResponse& ScriptedResponse::with_header(std::string name, std::string value) {
    headers.add(std::move(name), std::move(value));
    return *this;
}
ScriptedResponse& ScriptedResponse::with_head_delay(std::chrono::milliseconds delay) {
    head_delay = delay;
    return *this;
}
ScriptedResponse& ScriptedResponse::with_drop_after(size_t bytes) {
    drop_after = bytes;
    return *this;
}
ScriptedResponse& ScriptedResponse::with_chunked(bool on) {
    chunked = on;
    return *this;
}

// ---------------------------------------------------------------------------------------------
// Server

struct FakeHttpServer::Impl {
    httplib::Server server;
    std::thread listener;
    std::atomic<bool> listen_ended{false};
    uint16_t port = 0;

    mutable std::mutex mu;
    mutable std::condition_variable cv;
    bool stopping = false;
    std::vector<RecordedRequest> recorded;
    std::map<std::string, std::deque<ScriptedResponse>> queued;
    // Standing routes are shared, not copied, per request: recorded streams can be large.
    std::map<std::string, std::shared_ptr<const ScriptedResponse>> routes;
    Handler fallback;
    size_t aborted = 0;
    size_t closed = 0;

    // Waits until `count()`, read under the lock, reaches n; false when the limit passes first.
    template <class Count>
    bool wait_for_count(Count count, size_t n, std::chrono::milliseconds limit) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, limit, [&] { return count() >= n; });
    }

    // Sleeps unless the server stops first; false when stopping.
    bool pause(std::chrono::milliseconds d) {
        std::unique_lock lock(mu);
        if (d.count() <= 0) return !stopping;
        cv.wait_for(lock, d, [&] { return stopping; });
        return !stopping;
    }

    void note_aborted() {
        {
            std::lock_guard lock(mu);
            ++aborted;
        }
        cv.notify_all();
    }

    void note_closed() {
        {
            std::lock_guard lock(mu);
            ++closed;
        }
        cv.notify_all();
    }

    std::shared_ptr<const ScriptedResponse> choose(const RecordedRequest& req) {
        Handler handler;
        {
            std::lock_guard lock(mu);
            // A HEAD request is answered like a GET unless it has a script of its own.
            std::vector<std::string> methods{req.method};
            if (req.method == "HEAD") methods.push_back("GET");
            for (const auto& method : methods) {
                std::string key = fake_route_key(method, req.path);
                auto q = queued.find(key);
                if (q != queued.end() && !q->second.empty()) {
                    auto r = std::make_shared<const ScriptedResponse>(std::move(q->second.front()));
                    q->second.pop_front();
                    return r;
                }
                auto r = routes.find(key);
                if (r != routes.end()) return r->second;
            }
            handler = fallback;
        }
        if (handler) return std::make_shared<const ScriptedResponse>(handler(req));
        return std::make_shared<const ScriptedResponse>(
            ScriptedResponse::text(404, "no scripted response for " + req.method + " " + req.path));
    }

    void handle(const httplib::Request& hreq, httplib::Response& hres) {
        RecordedRequest req;
        req.method = hreq.method;
        req.path = hreq.path;
        req.target = hreq.target;
        req.body = hreq.body;
        req.remote_port = hreq.remote_port;
        for (const auto& [name, value] : hreq.headers) {
            // cpp-httplib adds these itself; they were not on the wire.
            if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT")
                continue;
            req.headers.add(name, value);
        }
        {
            std::lock_guard lock(mu);
            recorded.push_back(req);
        }
        cv.notify_all();

        std::shared_ptr<const ScriptedResponse> script = choose(req);
        if (!pause(script->head_delay)) {
            hres.status = 503;
            return;
        }
        hres.status = script->status;
        std::string content_type = script->content_type;
        for (const auto& h : script->headers.items()) {
            if (fake_iequals(h.name, "content-type")) {
                content_type = h.value;
                continue;
            }
            hres.headers.emplace(h.name, h.value);
        }
        size_t total = 0;
        for (const auto& p : script->pieces) total += p.bytes.size();
        // A drop point at or past the end would not cut anything.
        std::optional<size_t> drop_after = script->drop_after;
        if (drop_after && *drop_after >= total) drop_after.reset();
        if (total == 0) {
            hres.set_content("", content_type);
            return;
        }

        // Writes pieces [piece index] in order; false ends the connection.
        struct Progress {
            size_t piece = 0;
            size_t sent = 0;
        };
        auto progress = std::make_shared<Progress>();
        auto write_next = [this, script, progress, drop_after](httplib::DataSink& sink) -> bool {
            if (progress->piece >= script->pieces.size()) return true;
            const BodyPiece& piece = script->pieces[progress->piece];
            if (progress->piece > 0 || piece.delay_before.count() > 0) {
                if (!pause(piece.delay_before)) return false;
            }
            std::string_view bytes = piece.bytes;
            bool drop = false;
            if (drop_after) {
                size_t room = *drop_after > progress->sent ? *drop_after - progress->sent : 0;
                if (bytes.size() >= room) {
                    bytes = bytes.substr(0, room);
                    drop = true;
                }
            }
            if (!bytes.empty() && !sink.write(bytes.data(), bytes.size())) {
                note_aborted();
                return false;
            }
            progress->sent += bytes.size();
            ++progress->piece;
            return !drop;
        };

        if (script->chunked) {
            hres.set_chunked_content_provider(content_type,
                                              [script, progress, write_next](size_t, httplib::DataSink& sink) {
                                                  if (!write_next(sink)) return false;
                                                  if (progress->piece >= script->pieces.size()) sink.done();
                                                  return true;
                                              });
        } else {
            hres.set_content_provider(total, content_type, [write_next](size_t, size_t, httplib::DataSink& sink) {
                return write_next(sink);
            });
        }
    }
};

FakeHttpServer::FakeHttpServer() : FakeHttpServer(0, nullptr) {}
FakeHttpServer::FakeHttpServer(Handler fallback) : FakeHttpServer(0, std::move(fallback)) {}

FakeHttpServer::FakeHttpServer(uint16_t port, Handler fallback)
    : FakeHttpServer(port, std::move(fallback), FakeHttpServerOptions{}) {}

FakeHttpServer::FakeHttpServer(uint16_t port, Handler fallback, FakeHttpServerOptions options)
    : impl_(std::make_unique<Impl>()) {
    // A client that goes away mid-body must not kill the test process with SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    Impl* impl = impl_.get();
    impl->fallback = std::move(fallback);
    impl->server.new_task_queue = [impl] { return new FakeServerThreadPerConnection([impl] { impl->note_closed(); }); };
    if (options.keep_alive) {
        // Stopping waits for idle connections until their client closes them or they time out.
        impl->server.set_keep_alive_max_count(100000);
        impl->server.set_keep_alive_timeout(static_cast<time_t>(options.keep_alive->count()));
        // Pieces go out as written: a response's last piece must not wait for the client's
        // delayed acknowledgement of the one before (a closing connection used to flush it).
        impl->server.set_tcp_nodelay(true);
    } else {
        // One request per connection: no idle keep-alive threads to wait for at shutdown.
        impl->server.set_keep_alive_max_count(1);
    }
    impl->server.set_write_timeout(30, 0);
    impl->server.set_payload_max_length(256u * 1024u * 1024u);
    // A scripted response goes out as scripted: the library would otherwise cut the body to a
    // requested range by itself (the request's own "Range" header stays recorded).
    impl->server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
        const_cast<httplib::Request&>(req).ranges.clear();
        return httplib::Server::HandlerResponse::Unhandled;
    });
    auto handler = [impl](const httplib::Request& req, httplib::Response& res) { impl->handle(req, res); };
    impl->server.Get(".*", handler);
    impl->server.Post(".*", handler);
    impl->server.Put(".*", handler);
    impl->server.Patch(".*", handler);
    impl->server.Delete(".*", handler);
    impl->server.Options(".*", handler);
    int bound = port == 0 ? impl->server.bind_to_any_port("127.0.0.1")
                          : (impl->server.bind_to_port("127.0.0.1", port) ? port : -1);
    if (bound <= 0) {
        std::fprintf(stderr, "fake HTTP server: cannot bind 127.0.0.1:%u\n", port);
        std::abort();
    }
    impl->port = static_cast<uint16_t>(bound);
    impl->listener = std::thread([impl] {
        impl->server.listen_after_bind();
        impl->listen_ended.store(true);
    });
    // stop() only acts on a running server, so do not hand the server out before it runs.
    while (!impl->server.is_running() && !impl->listen_ended.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeHttpServer::~FakeHttpServer() {
    stop();
}

void FakeHttpServer::stop() {
    if (!impl_) return;
    {
        std::lock_guard lock(impl_->mu);
        impl_->stopping = true;
    }
    impl_->cv.notify_all();
    impl_->server.stop();
    if (impl_->listener.joinable()) impl_->listener.join();
}

uint16_t FakeHttpServer::port() const {
    return impl_->port;
}
std::string FakeHttpServer::base_url() const {
    return "http://127.0.0.1:" + std::to_string(impl_->port);
}
std::string FakeHttpServer::url(std::string_view path) const {
    return base_url() + std::string(path);
}

void FakeHttpServer::enqueue(std::string method, std::string path, ScriptedResponse response) {
    std::lock_guard lock(impl_->mu);
    impl_->queued[fake_route_key(method, path)].push_back(std::move(response));
}

void FakeHttpServer::set_route(std::string method, std::string path, ScriptedResponse response) {
    std::lock_guard lock(impl_->mu);
    impl_->routes[fake_route_key(method, path)] = std::make_shared<const ScriptedResponse>(std::move(response));
}

void FakeHttpServer::set_handler(Handler handler) {
    std::lock_guard lock(impl_->mu);
    impl_->fallback = std::move(handler);
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
    std::lock_guard lock(impl_->mu);
    return impl_->recorded;
}

size_t FakeHttpServer::request_count() const {
    std::lock_guard lock(impl_->mu);
    return impl_->recorded.size();
}

bool FakeHttpServer::wait_for_requests(size_t n, std::chrono::milliseconds limit) const {
    return impl_->wait_for_count([&] { return impl_->recorded.size(); }, n, limit);
}

size_t FakeHttpServer::aborted_bodies() const {
    std::lock_guard lock(impl_->mu);
    return impl_->aborted;
}

bool FakeHttpServer::wait_for_aborted_bodies(size_t n, std::chrono::milliseconds limit) const {
    return impl_->wait_for_count([&] { return impl_->aborted; }, n, limit);
}

size_t FakeHttpServer::closed_connections() const {
    std::lock_guard lock(impl_->mu);
    return impl_->closed;
}

bool FakeHttpServer::wait_for_closed_connections(size_t n, std::chrono::milliseconds limit) const {
    return impl_->wait_for_count([&] { return impl_->closed; }, n, limit);
}

}  // namespace kestrune::test
