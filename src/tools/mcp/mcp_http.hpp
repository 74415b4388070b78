// MCP over Streamable HTTP: each message is a POST to the endpoint, answered with JSON or with a
// server-sent-event stream; a stream that ends before the answer is resumed with GET and
// Last-Event-ID. The session id the server gives at initialize and the agreed revision go with
// every later request, and the session is deleted when the connection closes.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "core/http.hpp"
#include "core/result.hpp"
#include "tools/mcp/mcp_client.hpp"

namespace kestrune::tools {

// How long the end of an HTTP connection may take: the session's DELETE, and the cut of streams.
inline constexpr std::chrono::milliseconds kMcpHttpEndLimit{2000};

// Checks configured headers: names must be HTTP tokens ("invalid header name '{}': …"), values
// (already expanded) free of control characters such as CR, LF and NUL ("invalid header value for
// '{}': …"); the reason never quotes the value. A later name equal but for letter case replaces
// an earlier one.
core::Result<core::http::Headers> mcp_extra_headers(const std::map<std::string, std::string>& headers);

std::unique_ptr<McpChannel> make_mcp_http_channel(std::string url, core::http::Headers extra_headers);

}  // namespace kestrune::tools
