// OpenAiClient: the provider client for services that speak the OpenAI-compatible HTTP protocol,
// in either of its two endpoint modes (chat completions, the default, or the responses API, chosen
// per call by the model's "endpoint_mode"). One client is made per provider row and shared by
// every call resolved from it; it never changes after construction.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/cancel.hpp"
#include "core/http.hpp"
#include "provider/provider_client.hpp"

namespace kestrune::provider_openai {

enum class EndpointMode { ChatCompletions, Responses };

inline constexpr std::string_view kChatCompletionsPath = "/v1/chat/completions";
inline constexpr std::string_view kResponsesPath = "/v1/responses";

// Exactly "responses" (case-sensitive) in the request's model_config selects the responses API;
// anything else, a non-string value or no such key selects chat completions.
EndpointMode endpoint_mode_of(const provider::ChatRequest& request);

// The URL of a call: model_config's "endpoint_path" (trimmed) when it is a non-blank string, else
// `default_path`; a path starting with "http://" or "https://" is used as it is, anything else is
// joined to the base URL without doubling "/v1" or the endpoint the base URL already names.
std::string openai_endpoint_url(std::string_view base_url, const provider::ChatRequest& request,
                                std::string_view default_path);

// Extra headers from a JSON object: at most the first 32 members by ascending name are looked at,
// names are lower-cased, only string values are taken, and "host", "x-api-key", "content-type",
// "authorization" and "content-length" as well as invalid names or values are skipped. Anything
// but an object gives no headers.
core::http::Headers request_header_map(const nlohmann::json& value);

// The same over the provider's stored default-headers text; text that is not JSON gives none.
core::http::Headers default_header_map(std::optional<std::string_view> default_headers_json);

class OpenAiClient final : public provider::ProviderClient {
public:
    // Builds the client for a provider row: `base_url` loses its trailing "/"; the HTTP client
    // gets a connect limit of `timeout_ms` (0 counts as 1 ms), a read limit 250 ms longer, no
    // limit on a whole request, and the default headers of `default_headers_json`; `max_retries`
    // is what its callers may repeat a call (max_retries()). Construction does not fail on its
    // input: unusable header settings are skipped without a message.
    static std::shared_ptr<OpenAiClient> create(std::string_view base_url, uint32_t timeout_ms, uint32_t max_retries,
                                                std::optional<std::string_view> default_headers_json);

    std::string_view name() const override { return "openai"; }

    // Streams a call: Start, then the decoded events of the chosen endpoint. One attempt, limited
    // as a whole by the request timeout until the stream is set up.
    provider::CallResult<provider::StreamReceiver> open_stream(const provider::ChatRequest& request,
                                                          const std::string& api_key,
                                                          core::CancellationToken cancel) override;

    // A whole answer as one Completed event, with the same endpoint choice and limit.
    provider::CallResult<provider::StreamEvent> run_complete(const provider::ChatRequest& request,
                                                         const std::string& api_key) override;

    const std::string& base_url() const { return base_url_; }
    // The limit of each attempt: the provider's timeout_ms as given (0 stays 0).
    std::chrono::milliseconds request_timeout() const { return request_timeout_; }
    const core::http::ClientOptions& http_options() const { return http_->options(); }

protected:
    const core::http::Headers* default_headers() const override { return &http_options().default_headers; }
    // Aborts the transfer in flight once `abandon` fires.
    provider::CallResult<provider::StreamEvent> complete_abandonable(const provider::ChatRequest& request,
                                                                     const std::string& api_key,
                                                                     const core::CancellationToken& abandon) override;

private:
    OpenAiClient(std::string base_url, uint32_t timeout_ms, uint32_t max_retries,
                 std::shared_ptr<const core::http::Client> http);

    provider::CallResult<provider::StreamEvent> complete_watching(const provider::ChatRequest& request,
                                                                  const std::string& api_key,
                                                                  const core::CancellationToken* abandon);

    const std::string base_url_;
    const std::chrono::milliseconds request_timeout_;
    const std::shared_ptr<const core::http::Client> http_;
};

}  // namespace kestrune::provider_openai
