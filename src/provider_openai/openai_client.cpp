/*
 * Sends one model call over HTTP, as a stream or as a whole answer, and turns the outcome into
 * provider events or call errors. Both ways pick the endpoint mode, start an AttemptDeadline,
 * build the request and open it under the deadline's token, so that the timer and the caller's
 * cancellation can each stop the transfer. They part after a success head: open_stream settles the
 * deadline and hands the response to a decoding task, while complete_watching keeps it running
 * until the body is read. The client's own members are const, so concurrent calls share just the
 * HTTP client.
 */
#include "provider_openai/openai_client.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <random>

#include "core/json.hpp"
#include "core/unicode.hpp"
#include "provider_openai/attempt_deadline.hpp"
#include "provider_openai/chat_completions.hpp"
#include "provider_openai/responses.hpp"
#include "provider_openai/stream_tasks.hpp"
#include "provider_openai/wire.hpp"

namespace kestrune::provider_openai {

namespace openai_client_detail {

using provider::CallResult;
using provider::ProviderCallError;

// Counts members looked at, not headers taken: 32 unusable members that sort first would hide a
// usable one behind them.
constexpr std::size_t kMaxHeaderMembers = 32;
// Added to the idle limit so that the attempt's own timer normally fires first. With a timeout of
// 1000 ms the read limit is 1250 ms; were it to fire first, open_stream would report a network
// error instead of a timeout.
constexpr std::chrono::milliseconds kReadLimitExtra{250};

// The cast to unsigned char is required: std::tolower is undefined for negative values, which a
// plain char can hold for bytes from 0x80 up.
char oc_lower(char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

bool oc_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (oc_lower(a[i]) != oc_lower(b[i])) return false;
    }
    return true;
}

// The size test comes first because the subtraction would wrap around for a suffix longer than the
// text. An empty suffix matches any text.
bool oc_iends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && oc_iequals(text.substr(text.size() - suffix.size()), suffix);
}

bool oc_istarts_with(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && oc_iequals(text.substr(0, prefix.size()), prefix);
}

// The result is a view into the caller's text and must not outlive it. Text made up of slashes
// alone becomes empty.
std::string_view oc_strip_trailing_slashes(std::string_view text) {
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return text;
}

// A header name is an HTTP token.
bool oc_valid_header_name(std::string_view name) {
    if (name.empty()) return false;
    static constexpr std::string_view kTokenPunctuation = "!#$%&'*+-.^_`|~";
    for (char c : name) {
        auto u = static_cast<unsigned char>(c);
        // std::isalnum depends on the locale and may accept bytes above 0x7F; the second test
        // keeps names to ASCII.
        if (std::isalnum(u) != 0 && u < 0x80) continue;
        if (kTokenPunctuation.find(c) != std::string_view::npos) continue;
        return false;
    }
    return true;
}

// Refuses control characters except tab, so a value with a carriage return or line feed cannot
// start a header of its own. Bytes from 0x80 up pass, and so does an empty value.
bool oc_valid_header_value(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return (u < 0x20 && u != '\t') || u == 0x7F;
    });
}

// Compares exactly, so the name must already be lower-cased; "Host" would not be recognised.
bool oc_protected_header(std::string_view lower_name) {
    return lower_name == "host" || lower_name == "x-api-key" || lower_name == "content-type" ||
           lower_name == "authorization" || lower_name == "content-length";
}

bool oc_coin_flip() {
    // One generator per thread, seeded on first use, so concurrent calls need no lock.
    thread_local std::minstd_rand rng{std::random_device{}()};
    return (rng() & 1u) != 0;
}

bool oc_success(int status) {
    return status >= 200 && status <= 299;
}

uint16_t oc_status16(int status) {
    // Clamped before narrowing, since a bare cast would wrap: 70000 becomes 65535 here rather than
    // 4464, and a negative status becomes 0.
    return static_cast<uint16_t>(std::clamp(status, 0, 65535));
}

ProviderCallError oc_timeout(std::chrono::milliseconds limit) {
    return ProviderCallError::timeout(static_cast<uint64_t>(limit.count()));
}

// The request of one attempt: POST to the endpoint with "Authorization" (the key exactly as
// stored: no trimming, no prefix handling), "Content-Type", then the model's extra headers.
core::http::Request oc_make_request(std::string_view base_url, const provider::ChatRequest& request,
                                    const std::string& api_key, EndpointMode mode, bool stream) {
    core::http::Request out;
    out.method = "POST";
    bool responses = mode == EndpointMode::Responses;
    out.url = openai_endpoint_url(base_url, request, responses ? kResponsesPath : kChatCompletionsPath);
    out.headers.add("Authorization", "Bearer " + api_key);
    out.headers.add("Content-Type", "application/json");
    if (const nlohmann::json* extra = request.config_member("request_headers")) {
        core::http::Headers extra_headers = request_header_map(*extra);
        // Setting replaces a header of the same name, but request_header_map has already dropped
        // "authorization" and "content-type", so the two added above cannot be displaced by a
        // model's settings.
        for (const auto& header : extra_headers.items()) out.headers.set(header.name, header.value);
    }
    nlohmann::json body =
        responses ? build_responses_body(request, stream) : build_chat_completions_body(request, stream);
    out.body = core::json::dump(body);
    return out;
}

// An error answer: the retry wait is read from the head before the body; a body that cannot be
// read counts as empty, unless the attempt's limit ran out while reading it.
ProviderCallError oc_error_answer(core::http::Response& response, AttemptDeadline& deadline,
                                  std::chrono::milliseconds limit) {
    auto retry_after = provider::parse_retry_after(response.headers());
    auto body = response.read_to_end();
    // Must be asked while the deadline is still unsettled, which is why the callers settle it
    // after this function returns. The status is given up in favour of a timeout in this case.
    if (!body && deadline.ran_out()) return oc_timeout(limit);
    return provider::provider_error_from_status(oc_status16(response.status()), retry_after,
                                                body ? std::string_view(*body) : std::string_view());
}

// Uses the first choice and ignores further ones. An answer without choices is still a success: it
// gives an event with no text set but with its token counts.
CallResult<provider::StreamEvent> oc_completed_from_chat(std::string_view body) {
    auto answer = decode_completion_response(body);
    if (!answer) return provider::call_fail(ProviderCallError::parse(answer.error().message()));
    provider::event::Completed done;
    if (!answer->choices.empty()) {
        const auto& first = answer->choices.front();
        bool refused = false;
        done.text = completion_message_text(first.message, &refused);
        const std::string& finish = first.finish_reason.value_or("");
        done.finish_reason = finish_reason_from_text(finish);
        // Keeps a finish reason that has no mapped value, so that the service's own word is not
        // lost.
        done.stop_reason = unmapped_finish_reason(finish);
        // A refusal fills the stop reason only if it is still free; an unmapped finish reason set
        // just above takes precedence.
        if (refused && !done.stop_reason) done.stop_reason = std::string(provider::kRefusalStopReason);
    }
    done.input_tokens = answer->usage ? answer->usage->prompt_tokens : 0;
    done.output_tokens = answer->usage ? answer->usage->completion_tokens : 0;
    done.completed_at = provider::utc_now();
    return provider::StreamEvent{std::move(done)};
}

CallResult<provider::StreamEvent> oc_completed_from_responses(std::string_view body) {
    auto value = core::json::parse(body);
    if (!value) return provider::call_fail(ProviderCallError::parse(value.error().message()));
    provider::event::Completed done;
    done.text = responses_output_text(*value);
    // The refusal is looked up only when there is no output text, so an answer holding both is
    // reported with its output text and without the refusal stop reason.
    if (done.text.empty()) {
        done.text = responses_refusal_text(*value);
        if (!done.text.empty()) done.stop_reason = std::string(provider::kRefusalStopReason);
    }
    done.finish_reason = responses_finish_reason(*value);
    if (value->is_object()) {
        // Without a "usage" member the counts keep the values the event was created with; missing
        // usage does not fail the call.
        if (auto usage = value->find("usage"); usage != value->end()) {
            done.input_tokens = lenient_token_count(*usage, "input_tokens");
            done.output_tokens = lenient_token_count(*usage, "output_tokens");
        }
    }
    done.completed_at = provider::utc_now();
    return provider::StreamEvent{std::move(done)};
}

}  // namespace openai_client_detail

EndpointMode endpoint_mode_of(const provider::ChatRequest& request) {
    auto mode = request.config_string("endpoint_mode");
    return mode && *mode == "responses" ? EndpointMode::Responses : EndpointMode::ChatCompletions;
}

std::string openai_endpoint_url(std::string_view base_url, const provider::ChatRequest& request,
                                std::string_view default_path) {
    namespace d = openai_client_detail;
    std::string path(default_path);
    if (auto configured = request.config_string("endpoint_path")) {
        std::string_view trimmed = core::unicode::trim_unicode(*configured);
        if (!trimmed.empty()) path = std::string(trimmed);
    }
    // This test is case-sensitive and comes before the base URL is touched: an absolute path
    // bypasses the base altogether.
    if (path.starts_with("http://") || path.starts_with("https://")) return path;

    std::string_view base = d::oc_strip_trailing_slashes(core::unicode::trim_unicode(base_url));
    // The comparisons and joins below rely on the leading slash: without it "v1/responses" would
    // miss the "/v1" checks and run into the last segment of the base.
    if (!path.starts_with('/')) path.insert(path.begin(), '/');

    // The base URL may already name the endpoint, or end in the "/v1" that the path starts with.
    if (d::oc_iends_with(base, path)) return std::string(base);
    // Catches a base that names the endpoint under another prefix: for "/v1/chat/completions" the
    // rest is "/chat/completions", so a base ending in "/api/chat/completions" is used as it is.
    if (d::oc_istarts_with(path, "/v1")) {
        std::string_view rest = std::string_view(path).substr(3);
        // The length test matters: a path of just "/v1" leaves an empty rest, which every base
        // ends with, and "/v1/" leaves a lone slash.
        if (rest.size() >= 2 && d::oc_iends_with(base, rest)) return std::string(base);
    }
    // Drops the repeated version segment: a base ending in "/v1" with the path "/v1/responses"
    // gets "/responses" appended. The slash after "v1" is part of the test, so "/v1beta/x" is not
    // cut.
    if (d::oc_iends_with(base, "/v1") && path.size() >= 4 && d::oc_istarts_with(path, "/v1/")) {
        return std::string(base) + path.substr(3);
    }
    return std::string(base) + path;
}

core::http::Headers request_header_map(const nlohmann::json& value) {
    namespace d = openai_client_detail;
    core::http::Headers out;
    if (!value.is_object()) return out;
    std::size_t examined = 0;
    // The object keeps its members in ascending byte order of their names.
    for (const auto& [name, member] : value.items()) {
        // Compares before counting up, so members 0 to 31 are handled and the 33rd ends the loop.
        // Members skipped further down have already been counted.
        if (examined++ == d::kMaxHeaderMembers) break;
        std::string lower(name);
        std::transform(lower.begin(), lower.end(), lower.begin(), d::oc_lower);
        if (d::oc_protected_header(lower)) continue;
        if (!member.is_string()) continue;
        const auto& text = member.get_ref<const std::string&>();
        if (!d::oc_valid_header_name(lower) || !d::oc_valid_header_value(text)) continue;
        // Names that differ only in case: the later one in name order wins.
        out.set(std::move(lower), text);
    }
    return out;
}

// Absent text, text that fails to parse and JSON that is not an object all end in an empty map, so
// bad stored settings cannot stop the client from being made.
core::http::Headers default_header_map(std::optional<std::string_view> default_headers_json) {
    if (!default_headers_json) return {};
    auto parsed = core::json::parse(*default_headers_json);
    if (!parsed) return {};
    return request_header_map(*parsed);
}

std::shared_ptr<OpenAiClient> OpenAiClient::create(std::string_view base_url, uint32_t timeout_ms, uint32_t max_retries,
                                                   std::optional<std::string_view> default_headers_json) {
    namespace d = openai_client_detail;
    core::http::ClientOptions options;
    // Raised to at least 1 ms for the HTTP client only. The constructor below receives timeout_ms
    // unchanged, so that a timeout of 0 still makes calls fail at once.
    std::chrono::milliseconds limit{std::max<uint32_t>(timeout_ms, 1)};
    options.limits.connect = limit;
    // The read limit bounds the wait for the next piece of an answer, so a stream may run for any
    // length of time while data keeps arriving; no limit applies to a whole request.
    options.limits.idle = limit + d::kReadLimitExtra;
    options.default_headers = default_header_map(default_headers_json);
    // A 3xx answer therefore comes back as it is and is treated as an error, since oc_success
    // accepts 200 to 299. The request with its key is not repeated at another location.
    options.follow_redirects = false;
    // A turn calls the same service round after round: its connection is kept between calls.
    options.keep_connections = true;
    // A kept connection the service closed as the call went out carried no answer: the call is
    // sent again on a new one instead of failing a turn that asked for no retries.
    options.resend_unanswered = true;
    auto http = std::make_shared<const core::http::Client>(std::move(options));
    std::string base(d::oc_strip_trailing_slashes(base_url));
    // The constructor is private, so std::make_shared could not reach it.
    return std::shared_ptr<OpenAiClient>(
        new OpenAiClient(std::move(base), timeout_ms, max_retries, std::move(http)));
}

OpenAiClient::OpenAiClient(std::string base_url, uint32_t timeout_ms, uint32_t max_retries,
                           std::shared_ptr<const core::http::Client> http)
    : ProviderClient(max_retries), base_url_(std::move(base_url)), request_timeout_(timeout_ms), http_(std::move(http)) {}

provider::CallResult<provider::StreamReceiver> OpenAiClient::open_stream(const provider::ChatRequest& request,
                                                                    const std::string& api_key,
                                                                    core::CancellationToken cancel) {
    namespace d = openai_client_detail;
    using provider::CallResult;
    using provider::ProviderCallError;
    const EndpointMode mode = endpoint_mode_of(request);
    const auto limit = request_timeout_;

    // A zero limit fails here, before a timer is started or anything is sent.
    if (limit.count() == 0) return provider::call_fail(d::oc_timeout(limit));
    // Started before the request is built, so building the body counts against the limit. It is
    // given the address of this function's own copy of the token.
    AttemptDeadline deadline(limit, &cancel);
    core::http::Request http_request = d::oc_make_request(base_url_, request, api_key, mode, true);
    // Backstop should the timer not run (the runtime shutting down).
    http_request.limits.head = limit;
    auto opened = http_->open(http_request, &deadline.token());
    if (!opened) {
        // Settling comes first, so the timer cannot fire between this question and the checks
        // below; ran_out() is asked only when settle() returns false.
        bool ran_out = deadline.settle() || deadline.ran_out();
        // Cancellation is tested before the timeout: when both happened, the caller is told that
        // the call was cancelled.
        if (cancel.is_cancelled()) return provider::call_fail(ProviderCallError::cancelled());
        if (ran_out) return provider::call_fail(d::oc_timeout(limit));
        return provider::call_fail(ProviderCallError::network(opened.error().message()));
    }
    // The head and the token were both ready: either may win.
    if (cancel.is_cancelled() && d::oc_coin_flip()) return provider::call_fail(ProviderCallError::cancelled());
    if (!d::oc_success(opened->status())) {
        // The deadline stays armed while the error body is read, so a service that stalls in the
        // middle of it cannot hold the call beyond the limit.
        auto error = d::oc_error_answer(*opened, deadline, limit);
        deadline.settle();
        return provider::call_fail(std::move(error));
    }
    // From here the limit no longer applies: the body may stream for as long as data keeps
    // arriving. Settling first means the timer can no longer cancel the stream's token.
    if (deadline.settle()) return provider::call_fail(d::oc_timeout(limit));

    // Copied because the deadline is local and ends with this function, while the decoding task
    // goes on using the token.
    core::CancellationToken task_token = deadline.token();
    // The response is moved into the decoder, so `opened` must not be used after this. The lambda
    // captures by value for the same reason as the token copy: it may run after this call has
    // returned.
    return provider::decode_answer_body(
        std::move(*opened), [task_token, mode](core::http::Response& response, provider::StreamSender& sender) {
            if (mode == EndpointMode::Responses) {
                responses_stream_task(response, sender, task_token);
            } else {
                chat_completions_stream_task(response, sender, task_token);
            }
        });
}

provider::CallResult<provider::StreamEvent> OpenAiClient::run_complete(const provider::ChatRequest& request,
                                                                   const std::string& api_key) {
    return complete_watching(request, api_key, nullptr);
}

provider::CallResult<provider::StreamEvent> OpenAiClient::complete_abandonable(const provider::ChatRequest& request,
                                                                               const std::string& api_key,
                                                                               const core::CancellationToken& abandon) {
    return complete_watching(request, api_key, &abandon);
}

// Shared by both whole-answer calls. `abandon` may be null, which means the call cannot be
// abandoned; otherwise it must stay valid until this returns.
provider::CallResult<provider::StreamEvent> OpenAiClient::complete_watching(const provider::ChatRequest& request,
                                                                            const std::string& api_key,
                                                                            const core::CancellationToken* abandon) {
    namespace d = openai_client_detail;
    using provider::CallResult;
    using provider::ProviderCallError;
    // The call works on its own copy of the request.
    const provider::ChatRequest own = request;
    const EndpointMode mode = endpoint_mode_of(own);
    const auto limit = request_timeout_;
    auto abandoned = [abandon] { return abandon != nullptr && abandon->is_cancelled(); };

    // Checked before the zero limit, so an already abandoned call reports cancelled even with a
    // timeout of 0.
    if (abandoned()) return provider::call_fail(ProviderCallError::cancelled());
    if (limit.count() == 0) return provider::call_fail(d::oc_timeout(limit));
    AttemptDeadline deadline(limit, abandon);
    core::http::Request http_request = d::oc_make_request(base_url_, own, api_key, mode, false);
    // Covers the whole exchange, unlike the head limit in open_stream, because here the body has
    // to arrive within the limit too.
    http_request.limits.total = limit;
    auto opened = http_->open(http_request, &deadline.token());
    if (!opened) {
        bool ran_out = deadline.settle() || deadline.ran_out();
        if (abandoned()) return provider::call_fail(ProviderCallError::cancelled());
        if (ran_out) return provider::call_fail(d::oc_timeout(limit));
        return provider::call_fail(ProviderCallError::network(opened.error().message()));
    }
    if (!d::oc_success(opened->status())) {
        auto error = d::oc_error_answer(*opened, deadline, limit);
        deadline.settle();
        // Asked again after the error body was read: abandonment during that read outranks the
        // service's error.
        if (abandoned()) return provider::call_fail(ProviderCallError::cancelled());
        return provider::call_fail(std::move(error));
    }
    auto body = opened->read_to_end();
    if (!body) {
        bool ran_out = deadline.settle() || deadline.ran_out();
        if (abandoned()) return provider::call_fail(ProviderCallError::cancelled());
        if (ran_out) return provider::call_fail(d::oc_timeout(limit));
        // A body that breaks off for any other reason is reported as a parse error, whereas a
        // failure before the head is a network error.
        return provider::call_fail(ProviderCallError::parse(body.error().message()));
    }
    // The result is ignored on purpose of order: the body is complete by now, so it is decoded
    // even if the limit ran out or the call was abandoned at the last moment.
    deadline.settle();
    return mode == EndpointMode::Responses ? d::oc_completed_from_responses(*body)
                                           : d::oc_completed_from_chat(*body);
}

}  // namespace kestrune::provider_openai
