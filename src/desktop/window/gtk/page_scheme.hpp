// The window's page lives at one fixed address, kestrune://app/, whatever port the bridge has
// taken: the page's storage (language, theme, the close choice, drafts) belongs to its origin, and
// an origin with the port in it would lose all of it whenever the port changes. Every request of
// the page to that address is carried to the bridge on loopback with the launch token, and the
// answer is streamed back (the event stream included). Requests from any other page are refused.
#pragma once

#include <cstdint>
#include <string>

#include <webkit2/webkit2.h>

namespace kestrune::desktop {

inline constexpr const char* kPageScheme = "kestrune";
inline constexpr const char* kPageOrigin = "kestrune://app";
inline constexpr const char* kPageAddress = "kestrune://app/";

struct PageBridge {
    std::string host;
    uint16_t port = 0;
    std::string token;
};

// Registers the scheme on `context` (a secure one, so the page keeps its secure-context features)
// for requests made by `view` alone. `bridge` must outlive the context; it is read on the main
// thread when a request arrives, so it may be filled in after this call.
void register_page_scheme(WebKitWebContext* context, WebKitWebView* const* view, const PageBridge* bridge);

}  // namespace kestrune::desktop
