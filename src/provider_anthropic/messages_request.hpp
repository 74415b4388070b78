// What one Anthropic Messages call sends: the endpoint URL, the API key as sent, the extra
// headers a provider or model may add, and the JSON body built from a ChatRequest (content parts
// become Anthropic content blocks; images given by URL are downloaded through the media guard).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <string>
#include <string_view>

#include "core/http.hpp"
#include "provider/chat_request.hpp"
#include "provider/message.hpp"
#include "provider/provider_error.hpp"
#include "security/media_fetch.hpp"

namespace kestrune::provider_anthropic {

inline constexpr std::string_view kAnthropicVersion = "2023-06-01";
inline constexpr std::string_view kDefaultEndpointPath = "/v1/messages";
inline constexpr uint32_t kDefaultMaxTokens = 4096;
inline constexpr std::string_view kAudioNotAccepted =
    "Anthropic Messages does not accept audio input; route it to an audio-capable model";

// Downloads an image given by URL. The client's default is the media guard with its default
// policy; tests aim it at a loopback server through security::MediaNetwork.
using MediaFetcher = std::function<security::MediaResult(std::string_view url)>;
MediaFetcher default_media_fetcher();

// The Messages endpoint for this request: model_config's "endpoint_path" (default "/v1/messages")
// joined to the base URL without doubling a "/v1" or a path the base already ends with; an
// absolute http(s) path is used as it is.
std::string anthropic_endpoint_url(std::string_view base_url, const provider::ChatRequest& request);

// The key trimmed, without a leading "Bearer " (any letter case).
std::string strip_bearer_prefix(std::string_view api_key);

// Extra headers from a JSON object: at most 32 members visited in ascending name order, names
// lower-cased, string values only; protected names (host, x-api-key, content-type,
// authorization, content-length, anthropic-version), invalid names and values with control bytes
// are passed over silently. Anything but an object (or null) gives none.
core::http::Headers custom_header_map(const nlohmann::json* value);
// The per-request headers from model_config's "request_headers".
core::http::Headers anthropic_request_headers(const nlohmann::json* value);

// The media guard's refusal as a call error: "exceeds" → ClientError 413; "HTTP" or
// "not allowed" → ClientError 400; anything else → Network.
provider::ProviderCallError media_call_error(const security::MediaError& error);

// One content block for one part.
provider::CallResult<nlohmann::json> anthropic_content_blocks(const provider::ContentPart& part,
                                                              const MediaFetcher& fetch_media);

// The request body ("model", "messages", "max_tokens", "stream", and "thinking", "system",
// "temperature", "tools", cache markers and overrides as the request asks). The first part that
// cannot be converted ends the building with its error.
provider::CallResult<nlohmann::json> build_messages_body(const provider::ChatRequest& request, bool stream,
                                                         const MediaFetcher& fetch_media);

}  // namespace kestrune::provider_anthropic
