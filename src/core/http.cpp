#include "core/http.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "core/curl_library.hpp"
#include "core/log.hpp"
#include "core/url.hpp"

namespace kestrune::core::http {

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;
using Millis = std::chrono::milliseconds;

// Body bytes held before curl is told to pause, so a busy consumer bounds our memory. Kept under
// malloc's mmap threshold: each piece handed out is a fresh string, and mapping fresh pages for
// every piece costs more than the copy.
constexpr size_t kHttpBufferHighWater = 64u * 1024u;

bool http_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

std::string_view http_trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

bool http_token_char_ok(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s) {
        if (c <= 32 || c >= 127 || c == ':') return false;
    }
    return true;
}

bool http_value_ok(std::string_view s) {
    return std::none_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

Limits http_merge_limits(const Limits& base, const Limits& over) {
    Limits out = base;
    if (over.connect) out.connect = over.connect;
    if (over.head) out.head = over.head;
    if (over.total) out.total = over.total;
    if (over.idle) out.idle = over.idle;
    return out;
}

Error http_error(std::string text, std::string_view kind, int code = 0) {
    Error e(std::move(text), code);
    e.with_kind(std::string(kind));
    return e;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Headers

void Headers::add(std::string name, std::string value) {
    items_.push_back({std::move(name), std::move(value)});
}

void Headers::set(std::string name, std::string value) {
    remove(name);
    items_.push_back({std::move(name), std::move(value)});
}

void Headers::remove(std::string_view name) {
    std::erase_if(items_, [&](const Header& h) { return http_iequals(h.name, name); });
}

std::optional<std::string> Headers::get(std::string_view name) const {
    for (const auto& h : items_) {
        if (http_iequals(h.name, name)) return h.value;
    }
    return std::nullopt;
}

std::vector<std::string> Headers::get_all(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& h : items_) {
        if (http_iequals(h.name, name)) out.push_back(h.value);
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Transfer: one easy handle on its own multi handle.

struct Response::Transfer {
    const CurlLibrary* curl = nullptr;
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    curl_slist* resolve_list = nullptr;
    std::string request_body;
    char error_buffer[CURL_ERROR_SIZE] = {0};

    Limits limits;
    bool follow_redirects = false;
    SteadyTime started{};
    SteadyTime last_bytes{};

    // Response state, filled by curl's callbacks on the driving thread.
    ResponseHead head;
    bool head_done = false;
    std::string buffer;
    bool paused = false;
    bool finished = false;
    // The last perform handed over all curl had and nothing ran since: the next drive goes
    // straight to the wait, sparing curl a socket check that can only find nothing (a stream
    // would pay it once per network read). curl asks for an immediate run through its timeout
    // when it still holds data.
    bool caught_up = false;
    CURLcode result = CURLE_OK;
    std::optional<Error> failure;

    std::optional<CancellationToken> token;
    uint64_t cancel_id = 0;

    ~Transfer() {
        // Unregistering waits for a callback in progress, so the wake-up never reaches a freed handle.
        if (token && cancel_id != 0) token->remove_callback(cancel_id);
        if (multi && easy) curl->multi_remove_handle(multi, easy);
        if (easy) curl->easy_cleanup(easy);
        if (multi) curl->multi_cleanup(multi);
        if (header_list) curl->slist_free_all(header_list);
        if (resolve_list) curl->slist_free_all(resolve_list);
    }

    static size_t on_header(char* data, size_t size, size_t count, void* user) {
        auto* self = static_cast<Transfer*>(user);
        size_t n = size * count;
        self->last_bytes = std::chrono::steady_clock::now();
        if (self->head_done) return n;  // trailers after a chunked body
        std::string_view line(data, n);
        std::string_view trimmed = http_trim(line);
        if (trimmed.starts_with("HTTP/")) {
            // A new status line: an interim (1xx) or followed (3xx) response is replaced.
            self->head = ResponseHead{};
            size_t sp = trimmed.find(' ');
            self->head.version = std::string(trimmed.substr(0, sp));
            if (sp != std::string_view::npos) {
                std::string_view rest = trimmed.substr(sp + 1);
                size_t sp2 = rest.find(' ');
                std::string_view code = rest.substr(0, sp2);
                int status = 0;
                for (char c : code) {
                    if (c < '0' || c > '9') {
                        status = 0;
                        break;
                    }
                    status = status * 10 + (c - '0');
                }
                self->head.status = status;
                if (sp2 != std::string_view::npos) self->head.reason = std::string(http_trim(rest.substr(sp2 + 1)));
            }
            return n;
        }
        if (trimmed.empty()) {
            int st = self->head.status;
            bool interim = st >= 100 && st < 200;
            bool followed = self->follow_redirects && st >= 300 && st < 400 && self->head.headers.contains("location");
            if (!interim && !followed) self->head_done = true;
            return n;
        }
        size_t colon = trimmed.find(':');
        if (colon != std::string_view::npos) {
            self->head.headers.add(std::string(http_trim(trimmed.substr(0, colon))),
                                   std::string(http_trim(trimmed.substr(colon + 1))));
        }
        return n;
    }

    static size_t on_body(char* data, size_t size, size_t count, void* user) {
        auto* self = static_cast<Transfer*>(user);
        size_t n = size * count;
        self->last_bytes = std::chrono::steady_clock::now();
        self->head_done = true;
        if (self->buffer.size() >= kHttpBufferHighWater) {
            // curl keeps these bytes and hands them over again once we continue.
            self->paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        self->buffer.append(data, n);
        return n;
    }

    Error curl_failure(CURLcode code) const {
        std::string text = error_buffer[0] ? std::string(http_trim(error_buffer)) : curl->easy_strerror(code);
        switch (code) {
            case CURLE_OPERATION_TIMEDOUT: {
                // Our own limits are checked in the poll loop, so curl only times out the connect.
                if (!limits.connect) return http_error(std::move(text), kKindTimeout, code);
                return http_error(fmt::format("connect timed out after {}ms", limits.connect->count()), kKindTimeout,
                                  code);
            }
            case CURLE_COULDNT_RESOLVE_HOST:
            case CURLE_COULDNT_RESOLVE_PROXY:
            case CURLE_COULDNT_CONNECT:
                return http_error(std::move(text), kKindConnect, code);
            case CURLE_URL_MALFORMAT:
            case CURLE_UNSUPPORTED_PROTOCOL:
                return http_error(std::move(text), kKindInvalid, code);
            default:
                return http_error(std::move(text), kKindNetwork, code);
        }
    }

    void collect_messages() {
        int queued = 0;
        while (CURLMsg* msg = curl->multi_info_read(multi, &queued)) {
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
                finished = true;
                result = msg->data.result;
            }
        }
    }

    // Drives the transfer until `ready` holds, the transfer ends, a limit passes or the token fires.
    template <class Ready>
    Status drive(Ready ready) {
        if (failure) return fail(*failure);
        SteadyTime wait_started = std::chrono::steady_clock::now();
        bool skip_perform = caught_up;
        caught_up = false;
        for (;;) {
            if (ready()) return ok();
            if (token && token->is_cancelled())
                return remember(http_error(std::string(kCancelledText), kKindCancelled));
            if (paused && buffer.empty()) {
                paused = false;
                skip_perform = false;
                curl->easy_pause(easy, CURLPAUSE_CONT);
                if (ready()) return ok();
            }
            CURLMcode mc = CURLM_OK;
            if (!skip_perform) {
                int running = 0;
                mc = curl->multi_perform(multi, &running);
                if (mc != CURLM_OK) return remember(http_error(curl->multi_strerror(mc), kKindNetwork, mc));
                collect_messages();
                if (ready()) {
                    caught_up = !paused && !finished;
                    return ok();
                }
                if (finished) {
                    if (result != CURLE_OK) return remember(curl_failure(result));
                    return ok();
                }
            }
            skip_perform = false;

            SteadyTime now = std::chrono::steady_clock::now();
            std::optional<SteadyTime> deadline;
            std::string expired;
            auto consider = [&](std::optional<SteadyTime> at, std::string text) {
                if (!at) return;
                if (now >= *at && expired.empty()) expired = std::move(text);
                if (!deadline || *at < *deadline) deadline = at;
            };
            if (limits.total)
                consider(started + *limits.total, fmt::format("request timed out after {}ms", limits.total->count()));
            if (limits.head && !head_done)
                consider(started + *limits.head,
                         fmt::format("response head timed out after {}ms", limits.head->count()));
            if (limits.idle)
                consider(std::max(last_bytes, wait_started) + *limits.idle,
                         fmt::format("read timed out after {}ms without data", limits.idle->count()));
            if (!expired.empty()) return remember(http_error(std::move(expired), kKindTimeout));

            long curl_timeout = -1;
            curl->multi_timeout(multi, &curl_timeout);
            long wait_ms = 1000;
            if (curl_timeout >= 0) wait_ms = std::min(wait_ms, curl_timeout);
            if (deadline) {
                auto left = std::chrono::duration_cast<Millis>(*deadline - now).count() + 1;
                wait_ms = std::min<long>(wait_ms, std::max<long>(left, 0));
            }
            if (paused) wait_ms = 0;
            if (wait_ms > 0) {
                mc = curl->multi_poll(multi, nullptr, 0, static_cast<int>(wait_ms), nullptr);
                if (mc != CURLM_OK) return remember(http_error(curl->multi_strerror(mc), kKindNetwork, mc));
            }
        }
    }

    Status remember(Error e) {
        failure = e;
        return fail(std::move(e));
    }
};

// ---------------------------------------------------------------------------------------------
// Response

Response::Response(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

const ResponseHead& Response::head() const {
    return transfer_->head;
}

Result<std::optional<std::string>> Response::next_chunk() {
    Transfer& t = *transfer_;
    if (t.buffer.empty() && t.finished && !t.failure) {
        if (t.result != CURLE_OK) return fail(t.curl_failure(t.result));
        return std::optional<std::string>{};
    }
    TRY(t.drive([&] { return !t.buffer.empty(); }));
    if (t.buffer.empty()) return std::optional<std::string>{};
    // Copy out rather than swap, so the buffer keeps its capacity for the next piece.
    std::optional<std::string> out{t.buffer};
    t.buffer.clear();
    return out;
}

Result<std::string> Response::read_to_end(size_t max_bytes) {
    std::string body;
    for (;;) {
        auto chunk = TRY(next_chunk());
        if (!chunk) return body;
        if (body.size() + chunk->size() > max_bytes) {
            return fail(http_error(fmt::format("response body exceeds {} bytes", max_bytes), kKindTooLarge));
        }
        body += *chunk;
    }
}

// ---------------------------------------------------------------------------------------------
// Client

Client::Client(ClientOptions options) : options_(std::move(options)) {}

Result<Response> Client::open(const Request& request, const CancellationToken* cancel) const {
    if (!http_token_char_ok(request.method)) {
        return fail(http_error(fmt::format("invalid HTTP method `{}`", request.method), kKindInvalid));
    }
    const CurlLibrary* curl = TRY(curl_library());
    auto t = std::make_unique<Response::Transfer>();
    t->curl = curl;
    t->limits = http_merge_limits(options_.limits, request.limits);
    t->follow_redirects = options_.follow_redirects;
    t->request_body = request.body;

    // Request headers replace default headers of the same name.
    Headers headers = options_.default_headers;
    for (const auto& h : request.headers.items()) headers.remove(h.name);
    for (const auto& h : request.headers.items()) headers.add(h.name, h.value);
    for (const auto& h : headers.items()) {
        if (!http_token_char_ok(h.name) || !http_value_ok(h.value)) {
            return fail(http_error(fmt::format("invalid header `{}`", h.name), kKindInvalid));
        }
        std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
        t->header_list = curl->slist_append(t->header_list, line.c_str());
    }
    // curl would otherwise add a form content type to bodies and wait for 100-continue on large ones.
    if (!headers.contains("content-type")) t->header_list = curl->slist_append(t->header_list, "Content-Type:");
    if (!headers.contains("expect")) t->header_list = curl->slist_append(t->header_list, "Expect:");

    for (const auto& pin : options_.pinned_hosts) {
        std::string address = pin.address;
        if (address.find(':') != std::string::npos && !address.starts_with("[")) address = "[" + address + "]";
        std::string entry = fmt::format("{}:{}:{}", pin.host, pin.port, address);
        t->resolve_list = curl->slist_append(t->resolve_list, entry.c_str());
    }

    t->easy = curl->easy_init();
    t->multi = curl->multi_init();
    if (!t->easy || !t->multi) return fail(http_error("could not create an HTTP transfer", kKindNetwork));
    CURL* e = t->easy;
    curl->easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl->easy_setopt(e, CURLOPT_ERRORBUFFER, t->error_buffer);
    if (curl->easy_setopt(e, CURLOPT_URL, request.url.c_str()) != CURLE_OK) {
        return fail(http_error(fmt::format("invalid URL `{}`", url::shown(request.url)), kKindInvalid));
    }
    curl->easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);
    if (t->resolve_list) curl->easy_setopt(e, CURLOPT_RESOLVE, t->resolve_list);
    curl->easy_setopt(e, CURLOPT_HEADERFUNCTION, &Response::Transfer::on_header);
    curl->easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl->easy_setopt(e, CURLOPT_WRITEFUNCTION, &Response::Transfer::on_body);
    curl->easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl->easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl->easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl->easy_setopt(e, CURLOPT_FOLLOWLOCATION, options_.follow_redirects ? 1L : 0L);
    if (options_.follow_redirects) {
        curl->easy_setopt(e, CURLOPT_MAXREDIRS, options_.max_redirects);
        curl->easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    }
    if (options_.no_proxy) curl->easy_setopt(e, CURLOPT_PROXY, "");
    if (t->limits.connect) {
        // curl reads 0 as "its default"; the smallest real limit is 1 ms.
        long ms = std::max<long>(1, static_cast<long>(t->limits.connect->count()));
        curl->easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, ms);
    }

    const std::string& method = request.method;
    if (method == "HEAD") {
        curl->easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (method == "GET" && request.body.empty()) {
        curl->easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else {
        curl->easy_setopt(e, CURLOPT_POST, 1L);
        curl->easy_setopt(e, CURLOPT_POSTFIELDS, t->request_body.data());
        curl->easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->request_body.size()));
        if (method != "POST") curl->easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    if (cancel) {
        t->token = *cancel;
        CURLM* multi = t->multi;
        t->cancel_id = t->token->on_cancel([curl, multi] { curl->multi_wakeup(multi); });
    }
    curl->multi_add_handle(t->multi, e);
    t->started = std::chrono::steady_clock::now();
    t->last_bytes = t->started;

    Response::Transfer& ref = *t;
    auto st = ref.drive([&] { return ref.head_done; });
    if (!st) return fail(std::move(st).error());
    if (!ref.head_done) {
        // Finished without any response at all (curl reports an error in that case; be safe).
        return fail(http_error("connection closed before a response arrived", kKindNetwork));
    }
    log::trace("kestrune_core::http", "response head received",
               {{"status", ref.head.status}, {"url", url::shown(request.url)}});
    return Response(std::move(t));
}

Result<BufferedResponse> Client::request(const Request& req, const CancellationToken* cancel, size_t max_body) const {
    Response response = TRY(open(req, cancel));
    std::string body = TRY(response.read_to_end(max_body));
    return BufferedResponse{response.head(), std::move(body)};
}

Result<ResponseHead> Client::stream(const Request& req, const std::function<bool(const ResponseHead&)>& on_head,
                                    const std::function<bool(std::string_view)>& on_data,
                                    const CancellationToken* cancel) const {
    Response response = TRY(open(req, cancel));
    ResponseHead head = response.head();
    if (on_head && !on_head(head)) return head;
    for (;;) {
        auto chunk = TRY(response.next_chunk());
        if (!chunk) return head;
        if (on_data && !on_data(*chunk)) return head;
    }
}

}  // namespace kestrune::core::http
