#include "provider_anthropic/anthropic_client.hpp"

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "provider_anthropic/messages_response.hpp"
#include "provider_anthropic/stream_decoder.hpp"

namespace kestrune::provider_anthropic {

namespace client_detail {

bool is_success(int status) {
    return status >= 200 && status <= 299;
}

}  // namespace client_detail

struct AnthropicClient::Private {};

struct AnthropicClient::PreparedCall {
    std::string url;
    core::http::Headers headers;
    std::string body;
};

std::shared_ptr<AnthropicClient> AnthropicClient::create(std::string_view base_url, uint32_t timeout_ms,
                                                         uint32_t max_retries,
                                                         std::optional<std::string_view> default_headers_json,
                                                         MediaFetcher fetch_media) {
    const uint32_t t = timeout_ms == 0 ? 1 : timeout_ms;
    core::http::ClientOptions options;
    options.limits.connect = std::chrono::milliseconds(t);
    options.limits.idle = std::chrono::milliseconds(uint64_t{t} + 250);
    // A turn calls the same service round after round: its connection is kept between calls.
    options.keep_connections = true;
    // A kept connection the service closed as the call went out carried no answer: the call is
    // sent again on a new one instead of failing a turn that asked for no retries.
    options.resend_unanswered = true;
    if (default_headers_json) {
        auto parsed = nlohmann::json::parse(*default_headers_json, nullptr, false);
        if (!parsed.is_discarded()) options.default_headers = custom_header_map(&parsed);
    }
    std::string base(base_url);
    while (base.ends_with('/')) base.pop_back();
    if (!fetch_media) fetch_media = default_media_fetcher();
    return std::make_shared<AnthropicClient>(Private{}, std::move(base), timeout_ms, max_retries, std::move(options),
                                             std::move(fetch_media));
}

AnthropicClient::AnthropicClient(const Private&, std::string base_url, uint32_t timeout_ms, uint32_t max_retries,
                                 core::http::ClientOptions options, MediaFetcher fetch_media)
    : ProviderClient(max_retries),
      base_url_(std::move(base_url)),
      request_timeout_(timeout_ms),
      http_(std::move(options)),
      fetch_media_(std::move(fetch_media)) {}

provider::CallResult<AnthropicClient::PreparedCall> AnthropicClient::prepare(const provider::ChatRequest& request,
                                                                             const std::string& api_key,
                                                                             bool stream) const {
    PreparedCall call;
    call.url = anthropic_endpoint_url(base_url_, request);
    auto body = build_messages_body(request, stream, fetch_media_);
    if (!body) return provider::call_fail(std::move(body).error());
    call.body = core::json::dump(*body);

    std::string key = strip_bearer_prefix(api_key);
    call.headers.add("x-api-key", key);
    call.headers.add("Authorization", "Bearer " + key);
    call.headers.add("anthropic-version", std::string(kAnthropicVersion));
    call.headers.add("Content-Type", "application/json");
    const core::http::Headers extra = anthropic_request_headers(request.config_member("request_headers"));
    for (const auto& h : extra.items()) call.headers.set(h.name, h.value);
    return call;
}

provider::CallResult<core::http::Response> AnthropicClient::attempt(const PreparedCall& call,
                                                                    const core::CancellationToken* cancel) const {
    core::http::Request request;
    request.method = "POST";
    request.url = call.url;
    request.headers = call.headers;
    request.body = call.body;
    // The attempt's own limit covers only the wait for the response head.
    request.limits.head = request_timeout_;
    auto opened = http_.open(request, cancel);
    if (opened) return std::move(*opened);
    const core::Error& error = opened.error();
    if (error.kind() == core::http::kKindCancelled || (cancel && cancel->is_cancelled())) {
        return provider::call_fail(provider::ProviderCallError::cancelled());
    }
    if (error.kind() == core::http::kKindTimeout) {
        return provider::call_fail(
            provider::ProviderCallError::timeout(static_cast<uint64_t>(request_timeout_.count())));
    }
    return provider::call_fail(provider::ProviderCallError::network(error.message()));
}

namespace client_detail {

// The error of a response whose status is not a success; an unreadable body counts as empty.
provider::ProviderCallError status_error(core::http::Response& response) {
    auto retry_after = provider::parse_retry_after(response.headers());
    auto body = response.read_to_end();
    return provider::provider_error_from_status(static_cast<uint16_t>(response.status()), retry_after,
                                                body ? *body : std::string());
}

}  // namespace client_detail

provider::CallResult<provider::StreamReceiver> AnthropicClient::open_stream(const provider::ChatRequest& request,
                                                                       const std::string& api_key,
                                                                       core::CancellationToken cancel) {
    auto call = prepare(request, api_key, true);
    if (!call) return provider::call_fail(std::move(call).error());

    if (cancel.is_cancelled()) return provider::call_fail(provider::ProviderCallError::cancelled());
    auto response = attempt(*call, &cancel);
    if (!response) return provider::call_fail(std::move(response).error());
    if (!client_detail::is_success(response->status())) {
        return provider::call_fail(client_detail::status_error(*response));
    }
    return provider::decode_answer_body(std::move(*response),
                                        [cancel](core::http::Response& body, provider::StreamSender& sender) {
                                            anthropic_stream_task(cancel, body, sender);
                                        });
}

provider::CallResult<provider::StreamEvent> AnthropicClient::run_complete(const provider::ChatRequest& request,
                                                                      const std::string& api_key) {
    return complete_with(request, api_key, nullptr);
}

provider::CallResult<provider::StreamEvent> AnthropicClient::complete_abandonable(
    const provider::ChatRequest& request, const std::string& api_key, const core::CancellationToken& abandon) {
    return complete_with(request, api_key, &abandon);
}

provider::CallResult<provider::StreamEvent> AnthropicClient::complete_with(const provider::ChatRequest& request,
                                                                           const std::string& api_key,
                                                                           const core::CancellationToken* abandon) {
    auto call = prepare(request, api_key, false);
    if (!call) return provider::call_fail(std::move(call).error());

    if (abandon && abandon->is_cancelled()) return provider::call_fail(provider::ProviderCallError::cancelled());
    auto response = attempt(*call, abandon);
    if (!response) return provider::call_fail(std::move(response).error());
    if (!client_detail::is_success(response->status())) {
        return provider::call_fail(client_detail::status_error(*response));
    }
    auto body = response->read_to_end();
    if (!body) return provider::call_fail(provider::ProviderCallError::parse(body.error().message()));
    auto decoded = decode_anthropic_response(*body);
    if (!decoded) return provider::call_fail(provider::ProviderCallError::parse(decoded.error().message()));
    return provider::StreamEvent{provider::event::Completed{
        anthropic_response_text(decoded->content), finish_reason_from_stop_reason(decoded->stop_reason),
        decoded->usage.input_tokens, decoded->usage.output_tokens, provider::utc_now(),
        unmapped_stop_reason(decoded->stop_reason)}};
}

}  // namespace kestrune::provider_anthropic
