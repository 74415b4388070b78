#include "desktop/window/gtk/page_scheme.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gio/gunixinputstream.h>
#include <httplib.h>

namespace kestrune::desktop {
namespace page_scheme_detail {

// The event stream stays open for as long as the page lives; the bridge writes to it at least
// every few seconds, so only a bridge that stopped answering ends it by this limit.
constexpr time_t kReadLimitSeconds = 24 * 3600;
// The bridge refuses larger bodies itself; reading stops a little past its limit.
constexpr std::size_t kBodyReadLimit = 32u * 1024 * 1024 + 1;

struct Target {
    WebKitWebView* const* view;
    const PageBridge* bridge;
};

bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && g_ascii_strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Headers of one hop, or the ones this hop answers for itself (the page's origin and cookies mean
// nothing to the bridge: the launch token stands for them). Compression is left out as well, so
// what arrives is what the page reads.
bool hop_header(std::string_view name) {
    for (std::string_view hop : {"host", "origin", "referer", "cookie", "authorization", "connection", "keep-alive",
                                 "content-length", "transfer-encoding", "te", "upgrade", "accept-encoding",
                                 "set-cookie", "content-encoding", "proxy-authorization"})
        if (same_name(name, hop)) return true;
    return false;
}

struct Call {
    WebKitURISchemeRequest* request = nullptr;  // referenced; touched on the main thread only
    GInputStream* body_stream = nullptr;        // referenced, or null
    std::string method;
    std::string target;  // path and query
    httplib::Headers headers;
    PageBridge bridge;
};

// What goes back to the main thread: the answer's head and the stream of its body, or a failure.
struct Answer {
    WebKitURISchemeRequest* request = nullptr;
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string content_type;
    gint64 length = -1;
    int body_fd = -1;
    std::string error;
};

gboolean finish_on_main(gpointer data) {
    auto* answer = static_cast<Answer*>(data);
    if (!answer->error.empty()) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED, answer->error.c_str());
        webkit_uri_scheme_request_finish_error(answer->request, error);
        g_error_free(error);
    } else {
        GInputStream* body = g_unix_input_stream_new(answer->body_fd, TRUE);
        WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(body, answer->length);
        webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer->status), nullptr);
        if (!answer->content_type.empty())
            webkit_uri_scheme_response_set_content_type(response, answer->content_type.c_str());
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        for (const auto& [name, value] : answer->headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
        webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
        webkit_uri_scheme_request_finish_with_response(answer->request, response);
        g_object_unref(response);
        g_object_unref(body);
    }
    g_object_unref(answer->request);
    delete answer;
    return G_SOURCE_REMOVE;
}

void post_answer(Answer* answer) { g_idle_add_full(G_PRIORITY_DEFAULT, finish_on_main, answer, nullptr); }

std::string read_body(GInputStream* stream) {
    std::string body;
    if (!stream) return body;
    char buffer[65536];
    while (body.size() < kBodyReadLimit) {
        const gssize n = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, nullptr);
        if (n <= 0) break;
        body.append(buffer, static_cast<std::size_t>(n));
    }
    return body;
}

bool send_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;  // the page let go of the answer
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Runs on a thread of its own: the request goes to the bridge and its answer, as it arrives, into
// a socket whose other end the web view reads.
void carry(Call call) {
    httplib::Request req;
    req.method = call.method;
    req.path = call.target;
    req.headers = std::move(call.headers);
    req.headers.emplace("Authorization", "Bearer " + call.bridge.token);
    req.body = read_body(call.body_stream);
    if (call.body_stream) g_object_unref(call.body_stream);
    if (!req.body.empty() && !req.has_header("Content-Type")) req.headers.emplace("Content-Type", "application/octet-stream");

    int ends[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        post_answer(new Answer{.request = call.request, .error = std::string("cannot answer the page: ") + std::strerror(errno)});
        return;
    }
    bool answered = false;
    req.response_handler = [&](const httplib::Response& head) {
        auto* answer = new Answer{.request = call.request, .status = head.status, .body_fd = ends[0]};
        for (const auto& [name, value] : head.headers) {
            if (hop_header(name)) continue;
            if (same_name(name, "content-type")) answer->content_type = value;
            answer->headers.emplace_back(name, value);
        }
        if (head.has_header("Content-Length") && !head.has_header("Transfer-Encoding"))
            answer->length = static_cast<gint64>(std::strtoll(head.get_header_value("Content-Length").c_str(), nullptr, 10));
        answered = true;
        post_answer(answer);
        return true;
    };
    req.content_receiver = [&](const char* data, std::size_t size, uint64_t, uint64_t) {
        return send_all(ends[1], data, size);
    };

    httplib::Client client(call.bridge.host, call.bridge.port);
    client.set_connection_timeout(5, 0);
    client.set_read_timeout(kReadLimitSeconds, 0);
    client.set_write_timeout(30, 0);
    client.set_decompress(false);
    client.set_keep_alive(false);
    httplib::Response res;
    httplib::Error error = httplib::Error::Success;
    const bool sent = client.send(req, res, error);
    // The body is complete (or the page left): the reader sees its end.
    ::close(ends[1]);
    if (answered) return;
    ::close(ends[0]);
    post_answer(new Answer{.request = call.request,
                           .error = sent ? "the bridge gave no answer" : "bridge unreachable: " + httplib::to_string(error)});
}

void refuse(WebKitURISchemeRequest* request, const char* why) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, why);
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

// The path and query of a page address ("kestrune://app/x?y#z" gives "/x?y"); nullopt for any
// other address.
std::optional<std::string> target_of(std::string_view uri) {
    const std::string_view origin = kPageOrigin;
    if (!uri.starts_with(origin) || uri.size() == origin.size() || uri[origin.size()] != '/') return std::nullopt;
    std::string_view target = uri.substr(origin.size());
    if (auto hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
    return std::string(target);
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
    const auto* target = static_cast<const Target*>(data);
    WebKitWebView* view = *target->view;
    // Only the window's own page, showing our address, reaches the bridge through here.
    const char* shown = view ? webkit_web_view_get_uri(view) : nullptr;
    if (!view || webkit_uri_scheme_request_get_web_view(request) != view || !shown ||
        !target_of(shown).has_value())
        return refuse(request, "forbidden");
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
    if (origin && std::strcmp(origin, kPageOrigin) != 0) return refuse(request, "forbidden");
    auto path = target_of(webkit_uri_scheme_request_get_uri(request));
    if (!path) return refuse(request, "forbidden");
    if (target->bridge->port == 0) return refuse(request, "the bridge is not listening yet");

    Call call;
    call.request = static_cast<WebKitURISchemeRequest*>(g_object_ref(request));
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    call.method = method && *method ? method : "GET";
    call.target = std::move(*path);
    call.bridge = *target->bridge;
    if (GInputStream* body = webkit_uri_scheme_request_get_http_body(request))
        call.body_stream = static_cast<GInputStream*>(g_object_ref(body));
    if (headers) {
        SoupMessageHeadersIter it;
        soup_message_headers_iter_init(&it, headers);
        const char* name = nullptr;
        const char* value = nullptr;
        while (soup_message_headers_iter_next(&it, &name, &value))
            if (!hop_header(name)) call.headers.emplace(name, value);
    }
    std::thread(carry, std::move(call)).detach();
}

}  // namespace page_scheme_detail

void register_page_scheme(WebKitWebContext* context, WebKitWebView* const* view, const PageBridge* bridge) {
    namespace d = page_scheme_detail;
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    // Secure, so the page keeps what needs a secure context (its digest of the PIN); display
    // isolated, so no page of another scheme (a site in the browser tab's frame) can load it.
    webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme);
    webkit_security_manager_register_uri_scheme_as_display_isolated(security, kPageScheme);
    webkit_web_context_register_uri_scheme(context, kPageScheme, d::serve, new d::Target{view, bridge},
                                           [](gpointer p) { delete static_cast<d::Target*>(p); });
}

}  // namespace kestrune::desktop
