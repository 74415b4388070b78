// Decoding of a streamed Messages body: AnthropicStreamDecoder turns body bytes, however they
// were cut, into StreamEvents (text, thinking with signatures, tool-call deltas and completions,
// usage and finish, errors the provider reports inside the stream), and anthropic_stream_task
// drives it over a live response until the body ends or the token fires.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/cancel.hpp"
#include "core/http.hpp"
#include "provider/event_stream.hpp"
#include "provider/sse.hpp"
#include "provider/stream_event.hpp"

namespace kestrune::provider_anthropic {

// The event's name when it has one, else the data's "type" member when that is text.
std::optional<std::string> sse_event_type(const std::optional<std::string>& event, const nlohmann::json& data);

// Sets the cache counts from "cache_read_input_tokens" and "cache_creation_input_tokens" when the
// usage is an object and the member a non-negative integer; otherwise they keep their values.
void read_cache_usage(const nlohmann::json& usage, std::optional<uint32_t>& cache_read,
                      std::optional<uint32_t>& cache_write);

// The arguments text parsed as JSON, or {"_raw_arguments": text} when it does not parse.
nlohmann::json parse_tool_arguments(std::string_view text);

// A "content_block_delta" that carries only text or only thinking (the bulk of a stream), read
// without building a document; nullopt for anything else, which the full reading then takes.
struct BlockDelta {
    bool thinking = false;
    std::string text;
};
std::optional<BlockDelta> scan_block_delta(const std::optional<std::string>& event, std::string_view data);

class AnthropicStreamDecoder {
public:
    // `fast_deltas` off: every event goes through the full reading (to compare the two).
    explicit AnthropicStreamDecoder(bool fast_deltas = true) : fast_deltas_(fast_deltas) {}

    // Receives each event; returning false stops the decoding at once (the token fired while
    // the event waited for room).
    using Sink = std::function<bool(provider::StreamEvent)>;

    // One piece of the body. False when the sink stopped.
    bool feed(std::string_view bytes, const Sink& sink);
    // The body ended: a last unterminated event, then Usage and Finish, the plain-answer
    // fallback, or the Parse error of a body without any usable event. False when the sink stopped.
    bool finish(const Sink& sink);

private:
    struct PendingToolUse {
        std::string id;
        std::string name;
        std::string arguments;
    };

    bool handle_text(const std::string& text, const Sink& sink);
    bool handle_event(const provider::SseEvent& event, const Sink& sink, bool only_stop = false);
    bool send_usage_and_finish(const Sink& sink);

    provider::Utf8StreamDecoder utf8_;
    provider::SseDecoder decoder_;
    provider::SseBodyCopy raw_;
    uint32_t input_tokens_ = 0;
    uint32_t output_tokens_ = 0;
    std::optional<uint32_t> cache_read_tokens_;
    std::optional<uint32_t> cache_write_tokens_;
    provider::FinishReason stop_reason_ = provider::FinishReason::Stop;
    std::optional<std::string> stop_word_;
    std::optional<PendingToolUse> pending_tool_;
    std::optional<std::string> pending_signature_;
    bool fast_deltas_ = true;
    bool saw_message_stop_ = false;
    bool saw_stop_reason_ = false;
    bool saw_parseable_event_ = false;
};

// Reads `body` and sends its events into `sender` until the body ends, a read fails (Error with
// Network) or the token fires (Error with Cancelled). Events the consumer no longer takes are
// dropped while the body is read on.
void anthropic_stream_task(core::CancellationToken token, core::http::Response& body, provider::StreamSender& sender);

}  // namespace kestrune::provider_anthropic
