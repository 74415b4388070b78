// AnthropicClient: the ProviderClient for providers that speak the Anthropic Messages protocol.
// Built once per provider row and then only read, so any number of calls may share it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/cancel.hpp"
#include "core/http.hpp"
#include "provider/provider_client.hpp"
#include "provider_anthropic/messages_request.hpp"

namespace kestrune::provider_anthropic {

class AnthropicClient : public provider::ProviderClient {
public:
    // `timeout_ms` bounds each call until the response head (0 counts as 1 ms for the connect
    // limit); the read limit between body pieces is 250 ms longer; a streamed answer may run as
    // long as data keeps coming. Each call is one attempt; `max_retries` is what its callers may
    // repeat it (max_retries()). `default_headers_json` that is not JSON adds nothing.
    // `fetch_media` downloads images given by URL (the media guard's default policy when empty).
    static std::shared_ptr<AnthropicClient> create(std::string_view base_url, uint32_t timeout_ms, uint32_t max_retries,
                                                   std::optional<std::string_view> default_headers_json,
                                                   MediaFetcher fetch_media = {});

    struct Private;
    AnthropicClient(const Private&, std::string base_url, uint32_t timeout_ms, uint32_t max_retries,
                    core::http::ClientOptions options, MediaFetcher fetch_media);

    std::string_view name() const override { return "anthropic"; }

    provider::CallResult<provider::StreamReceiver> open_stream(const provider::ChatRequest& request,
                                                          const std::string& api_key,
                                                          core::CancellationToken cancel) override;

    provider::CallResult<provider::StreamEvent> run_complete(const provider::ChatRequest& request,
                                                         const std::string& api_key) override;

    // The base URL without its trailing "/" characters.
    const std::string& base_url() const { return base_url_; }
    std::chrono::milliseconds request_timeout() const { return request_timeout_; }
    // Connect and read limits and the provider's default headers.
    const core::http::ClientOptions& http_options() const { return http_.options(); }

protected:
    const core::http::Headers* default_headers() const override { return &http_options().default_headers; }
    // Stops the transfer once the caller has given up.
    provider::CallResult<provider::StreamEvent> complete_abandonable(const provider::ChatRequest& request,
                                                                     const std::string& api_key,
                                                                     const core::CancellationToken& abandon) override;

private:
    struct PreparedCall;
    provider::CallResult<PreparedCall> prepare(const provider::ChatRequest& request, const std::string& api_key,
                                               bool stream) const;
    // The request sent, up to the response head; `cancel` may be null.
    provider::CallResult<core::http::Response> attempt(const PreparedCall& call,
                                                       const core::CancellationToken* cancel) const;
    provider::CallResult<provider::StreamEvent> complete_with(const provider::ChatRequest& request,
                                                              const std::string& api_key,
                                                              const core::CancellationToken* abandon);

    std::string base_url_;
    std::chrono::milliseconds request_timeout_;
    core::http::Client http_;
    MediaFetcher fetch_media_;
};

}  // namespace kestrune::provider_anthropic
