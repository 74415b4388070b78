#include "desktop/window/gtk/page_scheme.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <libsoup/soup.h>

namespace kestrune::desktop {
namespace page_scheme_detail {

// The event stream stays open for as long as the page lives; the bridge writes to it at least
// every few seconds, so only a bridge that stopped answering ends it by this limit.
constexpr guint kReadLimitSeconds = 24 * 3600;
// The bridge refuses larger bodies itself; reading stops a little past its limit (a body cut
// there is still larger than the limit, so the bridge refuses it by its length).
constexpr gsize kBodyReadLimit = 32u * 1024 * 1024 + 1;
constexpr gsize kBodyPiece = 64 * 1024;
// The page opens its event stream and several calls at once; the library's own default of two
// connections per host would queue the calls behind the stream.
constexpr int kConnections = 32;

struct Target {
    WebKitWebView* const* view;
    const PageBridge* bridge;
    SoupSession* session;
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

// Copies the header fields of one hop to the next, leaving out those of the hop itself.
void copy_headers(SoupMessageHeaders* from, SoupMessageHeaders* to) {
    SoupMessageHeadersIter it;
    soup_message_headers_iter_init(&it, from);
    const char* name = nullptr;
    const char* value = nullptr;
    while (soup_message_headers_iter_next(&it, &name, &value))
        if (!hop_header(name)) soup_message_headers_append(to, name, value);
}

// One request of the page on its way: its body is read whole first (the bridge wants its
// length), then it goes to the bridge and the answer's body streams back to the page as it comes.
struct Call {
    WebKitURISchemeRequest* request = nullptr;  // referenced
    SoupSession* session = nullptr;             // referenced
    SoupMessage* message = nullptr;             // owned
    GInputStream* body_stream = nullptr;        // referenced, or null
    GByteArray* body = nullptr;                 // owned, or null

    ~Call() {
        if (body) g_byte_array_unref(body);
        if (body_stream) g_object_unref(body_stream);
        if (message) g_object_unref(message);
        if (session) g_object_unref(session);
        if (request) g_object_unref(request);
    }
};

void fail(Call* call, const std::string& why) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED, why.c_str());
    webkit_uri_scheme_request_finish_error(call->request, error);
    g_error_free(error);
    delete call;
}

void answered(GObject* source, GAsyncResult* result, gpointer data) {
    auto* call = static_cast<Call*>(data);
    GError* error = nullptr;
    GInputStream* body = soup_session_send_finish(SOUP_SESSION(source), result, &error);
    if (!body) {
        const std::string why = std::string("bridge unreachable: ") + (error ? error->message : "no answer");
        if (error) g_error_free(error);
        fail(call, why);
        return;
    }
    SoupMessageHeaders* got = soup_message_get_response_headers(call->message);
    const goffset length = soup_message_headers_get_encoding(got) == SOUP_ENCODING_CONTENT_LENGTH
                               ? soup_message_headers_get_content_length(got)
                               : -1;
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(body, length);
    webkit_uri_scheme_response_set_status(response, soup_message_get_status(call->message), nullptr);
    if (const char* type = soup_message_headers_get_one(got, "Content-Type"))
        webkit_uri_scheme_response_set_content_type(response, type);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    copy_headers(got, headers);
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(call->request, response);
    g_object_unref(response);
    g_object_unref(body);
    delete call;
}

void send(Call* call) {
    if (call->body && call->body->len > 0) {
        // A copy: setting the body replaces the header the library's own text belongs to.
        const char* named = soup_message_headers_get_one(soup_message_get_request_headers(call->message), "Content-Type");
        const std::string type = named ? named : "application/octet-stream";
        GBytes* bytes = g_byte_array_free_to_bytes(call->body);
        call->body = nullptr;
        soup_message_set_request_body_from_bytes(call->message, type.c_str(), bytes);
        g_bytes_unref(bytes);
    }
    soup_session_send_async(call->session, call->message, G_PRIORITY_DEFAULT, nullptr, answered, call);
}

void body_read(GObject* source, GAsyncResult* result, gpointer data) {
    auto* call = static_cast<Call*>(data);
    GError* error = nullptr;
    GBytes* piece = g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, &error);
    if (!piece) {
        const std::string why = std::string("cannot read the page's request: ") + (error ? error->message : "");
        if (error) g_error_free(error);
        fail(call, why);
        return;
    }
    gsize size = 0;
    const auto* bytes = static_cast<const guint8*>(g_bytes_get_data(piece, &size));
    if (size > 0) g_byte_array_append(call->body, bytes, static_cast<guint>(size));
    g_bytes_unref(piece);
    if (size == 0 || call->body->len >= kBodyReadLimit) {
        send(call);
        return;
    }
    g_input_stream_read_bytes_async(call->body_stream, std::min(kBodyPiece, kBodyReadLimit - call->body->len),
                                    G_PRIORITY_DEFAULT, nullptr, body_read, call);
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

    const char* method = webkit_uri_scheme_request_get_http_method(request);
    const std::string address =
        "http://" + target->bridge->host + ":" + std::to_string(target->bridge->port) + *path;
    SoupMessage* message = soup_message_new(method && *method ? method : "GET", address.c_str());
    if (!message) return refuse(request, "forbidden");
    // An answer is handed to the page as the bridge gives it, a redirect included.
    soup_message_set_flags(message, SOUP_MESSAGE_NO_REDIRECT);

    auto* call = new Call;
    call->request = static_cast<WebKitURISchemeRequest*>(g_object_ref(request));
    call->session = static_cast<SoupSession*>(g_object_ref(target->session));
    call->message = message;
    SoupMessageHeaders* outgoing = soup_message_get_request_headers(message);
    if (headers) copy_headers(headers, outgoing);
    const std::string bearer = "Bearer " + target->bridge->token;
    soup_message_headers_replace(outgoing, "Authorization", bearer.c_str());
    if (GInputStream* body = webkit_uri_scheme_request_get_http_body(request)) {
        call->body_stream = static_cast<GInputStream*>(g_object_ref(body));
        call->body = g_byte_array_new();
        g_input_stream_read_bytes_async(body, kBodyPiece, G_PRIORITY_DEFAULT, nullptr, body_read, call);
        return;
    }
    send(call);
}

}  // namespace page_scheme_detail

void register_page_scheme(WebKitWebContext* context, WebKitWebView* const* view, const PageBridge* bridge) {
    namespace d = page_scheme_detail;
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    // Secure, so the page keeps what needs a secure context (its digest of the PIN); display
    // isolated, so no page of another scheme (a site in the browser tab's frame) can load it.
    webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme);
    webkit_security_manager_register_uri_scheme_as_display_isolated(security, kPageScheme);
    SoupSession* session = soup_session_new_with_options("max-conns", d::kConnections, "max-conns-per-host",
                                                         d::kConnections, "timeout", d::kReadLimitSeconds, nullptr);
    // The page gets the bridge's files as they are: no Accept-Encoding of the library's own, no
    // unpacking on the way.
    soup_session_remove_feature_by_type(session, SOUP_TYPE_CONTENT_DECODER);
    webkit_web_context_register_uri_scheme(context, kPageScheme, d::serve, new d::Target{view, bridge, session},
                                           [](gpointer p) {
                                               auto* target = static_cast<d::Target*>(p);
                                               g_object_unref(target->session);
                                               delete target;
                                           });
}

}  // namespace kestrune::desktop
