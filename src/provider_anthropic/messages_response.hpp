// The whole (non-streamed) Messages answer: AnthropicResponse with its usage, the text it holds,
// and the finish reason of a stop reason. The streaming call reuses them when a streamed body
// turns out to hold one plain answer.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/record.hpp"
#include "core/result.hpp"
#include "provider/stream_event.hpp"

namespace kestrune::provider_anthropic {

// Token counts are unsigned 32-bit: a negative, fractional or larger count fails the decoding.
struct AnthropicUsage {
    uint32_t input_tokens = 0;
    uint32_t output_tokens = 0;
    std::optional<uint32_t> cache_creation_input_tokens;
    std::optional<uint32_t> cache_read_input_tokens;
};
KESTRUNE_RECORD(AnthropicUsage)

// Members other than these are ignored; a member given twice is an error. The content blocks are
// kept as raw JSON (the element type needs <nlohmann/json.hpp> where the record is used).
struct AnthropicResponse {
    std::vector<nlohmann::json> content;
    std::optional<std::string> stop_reason;
    AnthropicUsage usage;
};
KESTRUNE_RECORD(AnthropicResponse)

// Decodes a body that must be exactly one JSON value (white space around it allowed).
core::Result<AnthropicResponse> decode_anthropic_response(std::string_view body);

// The "text" of every {"type": "text", "text": …} element joined without separators.
std::string anthropic_response_text(const std::vector<nlohmann::json>& content);

// "tool_use" → ToolCalls, "max_tokens" → Length, anything else (or none) → Stop.
provider::FinishReason finish_reason_from_stop_reason(std::optional<std::string_view> stop_reason);

// The stop reason as the provider gave it when the finish reason does not say it: anything but
// "end_turn", "stop_sequence", "max_tokens" and "tool_use" ("refusal", "pause_turn",
// "model_context_window_exceeded", and reasons newer than this client).
std::optional<std::string> unmapped_stop_reason(std::optional<std::string_view> stop_reason);

}  // namespace kestrune::provider_anthropic
