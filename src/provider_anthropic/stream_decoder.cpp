#include "provider_anthropic/stream_decoder.hpp"

#include "core/json.hpp"
#include "core/log.hpp"

#include <nlohmann/json.hpp>

#include <limits>

#include "provider/json_scan.hpp"
#include "provider_anthropic/messages_response.hpp"

namespace kestrune::provider_anthropic {

namespace stream_detail {

using Json = nlohmann::json;

// A non-negative JSON integer as a token count; counts beyond 32 bits are held at the largest
// value rather than wrapped.
std::optional<uint32_t> token_count(const Json& value) {
    if (!value.is_number_unsigned() && !(value.is_number_integer() && value.get<int64_t>() >= 0)) return std::nullopt;
    uint64_t n = value.get<uint64_t>();
    return static_cast<uint32_t>(std::min<uint64_t>(n, std::numeric_limits<uint32_t>::max()));
}

using core::json::member;

std::optional<std::string> member_text(const Json& value, std::string_view key) {
    return core::json::string_member(value, key);
}

}  // namespace stream_detail

std::optional<std::string> sse_event_type(const std::optional<std::string>& event, const nlohmann::json& data) {
    if (event) return *event;
    return stream_detail::member_text(data, "type");
}

void read_cache_usage(const nlohmann::json& usage, std::optional<uint32_t>& cache_read,
                      std::optional<uint32_t>& cache_write) {
    if (!usage.is_object()) return;
    if (const auto* v = stream_detail::member(usage, "cache_read_input_tokens")) {
        if (auto n = stream_detail::token_count(*v)) cache_read = n;
    }
    if (const auto* v = stream_detail::member(usage, "cache_creation_input_tokens")) {
        if (auto n = stream_detail::token_count(*v)) cache_write = n;
    }
}

nlohmann::json parse_tool_arguments(std::string_view text) {
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded()) return nlohmann::json{{"_raw_arguments", std::string(text)}};
    return parsed;
}

std::optional<BlockDelta> scan_block_delta(const std::optional<std::string>& event, std::string_view data) {
    provider::JsonScan s(data);
    std::optional<std::string> type;
    std::optional<BlockDelta> delta;
    provider::JsonSeenKeys seen;
    // Duplicate names are left to the full reading (it keeps the last).
    auto object = [&s](provider::JsonSeenKeys& names, auto&& member) {
        if (!s.take('{')) return false;
        if (s.take('}')) return true;
        do {
            std::string_view name;
            if (!s.key(name) || !names.add(name) || !member(name)) return false;
        } while (s.take(','));
        return s.take('}');
    };
    const bool read = object(seen, [&](std::string_view name) {
        if (name == "type") {
            if (s.peek() != '"') return s.skip_scalar();
            return s.string(type.emplace());
        }
        if (name == "delta") {
            BlockDelta d;
            int texts = 0;
            provider::JsonSeenKeys inner;
            const bool ok = object(inner, [&](std::string_view key) {
                if (key == "text" || key == "thinking") {
                    ++texts;
                    d.thinking = key == "thinking";
                    return s.peek() == '"' && s.string(d.text);
                }
                if (key == "type") return s.peek() == '"' && s.skip_scalar();
                return false;
            });
            if (!ok || texts != 1) return false;
            delta = std::move(d);
            return true;
        }
        return s.skip_scalar();
    });
    if (!read || !s.at_end() || !delta) return std::nullopt;
    const std::optional<std::string>& kind = event ? event : type;
    if (!kind || *kind != "content_block_delta") return std::nullopt;
    return delta;
}

bool AnthropicStreamDecoder::feed(std::string_view bytes, const Sink& sink) {
    return handle_text(utf8_.decode(bytes), sink);
}

bool AnthropicStreamDecoder::handle_text(const std::string& text, const Sink& sink) {
    raw_.append(text);
    for (const auto& event : decoder_.feed(text)) {
        if (!handle_event(event, sink)) return false;
    }
    return true;
}

bool AnthropicStreamDecoder::send_usage_and_finish(const Sink& sink) {
    if (!sink(provider::event::Usage{input_tokens_, output_tokens_, cache_read_tokens_, cache_write_tokens_})) {
        return false;
    }
    return sink(provider::event::Finish{stop_reason_, provider::utc_now(), stop_word_});
}

bool AnthropicStreamDecoder::handle_event(const provider::SseEvent& event, const Sink& sink, bool only_stop) {
    using stream_detail::Json;
    namespace ev = provider::event;
    if (event.data.empty()) return true;
    if (fast_deltas_ && !only_stop) {
        if (auto d = scan_block_delta(event.event, event.data)) {
            saw_parseable_event_ = true;
            if (!d->thinking) return sink(ev::TextDelta{std::move(d->text)});
            std::optional<std::string> signature = std::move(pending_signature_);
            pending_signature_.reset();
            return sink(ev::ThinkingDelta{std::move(d->text), std::move(signature)});
        }
    }
    Json data = Json::parse(event.data, nullptr, false);
    if (data.is_discarded()) {
        core::log::warn("kestrune_provider_anthropic::stream", "skipping a stream data line that is not JSON",
                        {{"data", event.data.substr(0, 200)}});
        return true;
    }
    saw_parseable_event_ = true;
    std::string type = sse_event_type(event.event, data).value_or("");

    if (type == "message_stop") {
        saw_message_stop_ = true;
        return send_usage_and_finish(sink);
    }
    if (only_stop) return true;

    if (type == "message_start") {
        const Json* message = stream_detail::member(data, "message");
        const Json* usage = message ? stream_detail::member(*message, "usage") : nullptr;
        if (usage) {
            if (const Json* n = stream_detail::member(*usage, "input_tokens")) {
                if (auto count = stream_detail::token_count(*n)) input_tokens_ = *count;
            }
            read_cache_usage(*usage, cache_read_tokens_, cache_write_tokens_);
        }
        return true;
    }
    if (type == "message_delta") {
        if (const Json* usage = stream_detail::member(data, "usage")) {
            if (const Json* n = stream_detail::member(*usage, "output_tokens")) {
                if (auto count = stream_detail::token_count(*n)) output_tokens_ = *count;
            }
            read_cache_usage(*usage, cache_read_tokens_, cache_write_tokens_);
        }
        if (const Json* delta = stream_detail::member(data, "delta")) {
            if (auto reason = stream_detail::member_text(*delta, "stop_reason")) {
                stop_reason_ = finish_reason_from_stop_reason(*reason);
                stop_word_ = unmapped_stop_reason(*reason);
                saw_stop_reason_ = true;
            }
        }
        return true;
    }
    if (type == "content_block_start") {
        const Json* block = stream_detail::member(data, "content_block");
        if (block == nullptr) return true;
        auto block_type = stream_detail::member_text(*block, "type");
        if (block_type == "tool_use") {
            PendingToolUse tool{stream_detail::member_text(*block, "id").value_or(""),
                                stream_detail::member_text(*block, "name").value_or(""), ""};
            ev::ToolCallDelta delta{tool.id, tool.name, std::nullopt};
            pending_tool_ = std::move(tool);
            return sink(std::move(delta));
        }
        if (block_type == "thinking") {
            if (auto signature = stream_detail::member_text(*block, "signature"))
                pending_signature_ = std::move(signature);
        }
        return true;
    }
    if (type == "content_block_delta") {
        const Json* d = stream_detail::member(data, "delta");
        if (d == nullptr || !d->is_object()) return true;
        if (auto text = stream_detail::member_text(*d, "text")) {
            if (!sink(ev::TextDelta{std::move(*text)})) return false;
        }
        if (auto thinking = stream_detail::member_text(*d, "thinking")) {
            std::optional<std::string> signature = std::move(pending_signature_);
            pending_signature_.reset();
            if (!sink(ev::ThinkingDelta{std::move(*thinking), std::move(signature)})) return false;
        }
        if (auto signature = stream_detail::member_text(*d, "signature")) {
            if (!sink(ev::ThinkingDelta{"", std::move(signature)})) return false;
        }
        std::optional<std::string> fragment = stream_detail::member_text(*d, "partial_json");
        if (!fragment) {
            if (const Json* nested = stream_detail::member(*d, "input_json_delta")) {
                fragment = stream_detail::member_text(*nested, "partial_json");
            }
        }
        if (fragment) {
            if (pending_tool_) {
                pending_tool_->arguments += *fragment;
                return sink(ev::ToolCallDelta{pending_tool_->id, pending_tool_->name, std::move(fragment)});
            }
            return sink(ev::ToolCallDelta{"", std::nullopt, std::move(fragment)});
        }
        return true;
    }
    if (type == "content_block_stop") {
        if (!pending_tool_) return true;
        PendingToolUse tool = std::move(*pending_tool_);
        pending_tool_.reset();
        return sink(ev::ToolCallComplete{tool.id, tool.name, parse_tool_arguments(tool.arguments)});
    }
    if (type == "error") {
        // The provider's own error type decides what the failure is (one this client does not
        // know counts as a server error, so the turn tries again); the answer's status was a
        // success, so no HTTP status is named.
        std::string message = "unknown error";
        std::optional<std::string> error_type;
        if (const Json* error = stream_detail::member(data, "error")) {
            if (auto text = stream_detail::member_text(*error, "message")) message = std::move(*text);
            error_type = stream_detail::member_text(*error, "type");
        }
        return sink(provider::make_error_event(
            provider::ProviderCallError::reported(std::move(error_type), std::move(message),
                                                  provider::ProviderCallError::Kind::ServerError)));
    }
    // ping and anything unknown
    return true;
}

bool AnthropicStreamDecoder::finish(const Sink& sink) {
    if (!handle_text(utf8_.finish(), sink)) return false;
    if (!saw_message_stop_) {
        if (auto last = decoder_.finish()) {
            if (!handle_event(*last, sink, /*only_stop=*/true)) return false;
        }
    }
    if (saw_message_stop_) return true;
    if (saw_parseable_event_) {
        // A stop reason arrived: the answer is whole, only the closing event is missing. Without
        // one the body was cut and what arrived is not a whole answer.
        if (saw_stop_reason_) return send_usage_and_finish(sink);
        return sink(provider::make_stream_ended_early_event());
    }

    // No event at all: the body may be one plain answer (a proxy that ignored "stream").
    if (auto response = decode_anthropic_response(raw_.text())) {
        std::string text = anthropic_response_text(response->content);
        if (!text.empty()) {
            if (!sink(provider::event::TextDelta{std::move(text)})) return false;
            const AnthropicUsage& usage = response->usage;
            if (!sink(provider::event::Usage{usage.input_tokens, usage.output_tokens, usage.cache_read_input_tokens,
                                             usage.cache_creation_input_tokens})) {
                return false;
            }
            return sink(provider::event::Finish{finish_reason_from_stop_reason(response->stop_reason),
                                                provider::utc_now(), unmapped_stop_reason(response->stop_reason)});
        }
    }
    return sink(provider::make_error_event(provider::no_sse_event_parse_error(raw_.text())));
}

void anthropic_stream_task(core::CancellationToken token, core::http::Response& body, provider::StreamSender& sender) {
    AnthropicStreamDecoder decoder;
    // A consumer that went away only makes the events drop (send reports it); a token that fires
    // while an event waits for room stops the task.
    AnthropicStreamDecoder::Sink sink = [&](provider::StreamEvent event) {
        return sender.send(std::move(event), &token) != provider::StreamSender::Outcome::cancelled;
    };
    for (;;) {
        if (token.is_cancelled()) return provider::finish_cancelled(sender);
        auto chunk = body.next_chunk();
        if (!chunk) {
            if (token.is_cancelled() || chunk.error().kind() == core::http::kKindCancelled) {
                return provider::finish_cancelled(sender);
            }
            sender.send(provider::make_error_event(provider::ProviderCallError::network(chunk.error().message())));
            return;
        }
        // What one read brought crosses the channel together.
        bool went_on = false;
        {
            provider::StreamSender::Batch batch(sender, &token);
            went_on = *chunk ? decoder.feed(**chunk, sink) : decoder.finish(sink);
        }
        if (!*chunk) {
            if (!went_on) provider::finish_cancelled(sender);
            return;
        }
        if (!went_on) return provider::finish_cancelled(sender);
    }
}

}  // namespace kestrune::provider_anthropic
