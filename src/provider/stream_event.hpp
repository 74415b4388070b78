// What a model call yields: StreamEvent (the events of a streamed answer, and the Completed shape
// of a whole one) and FinishReason. Events travel inside the process only; they have no JSON form.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/enum_text.hpp"
#include "core/uuid.hpp"
#include "provider/json_box.hpp"
#include "provider/provider_error.hpp"

namespace kestrune::provider {

// A UTC date and time with nanoseconds.
using UtcTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;
UtcTime utc_now();

enum class FinishReason { Stop, Length, ToolCalls, ContentFilter, Error };
// The names for logs and tests, as_str(reason).
KESTRUNE_ENUM_TEXTS(FinishReason, kFinishReasons, parse_finish_reason, "stop", "length", "tool_calls", "content_filter",
                    "error")

namespace event {

// The first event of every stream.
struct Start {
    std::string model_call_id;  // a fresh UUID v7
    UtcTime started_at;
    bool operator==(const Start&) const = default;
};
struct TextDelta {
    std::string text;
    bool operator==(const TextDelta&) const = default;
};
struct ThinkingDelta {
    std::string text;
    std::optional<std::string> signature;
    bool operator==(const ThinkingDelta&) const = default;
};
struct ToolCallDelta {
    std::string tool_call_id;
    std::optional<std::string> name;
    std::optional<std::string> arguments_delta;
    bool operator==(const ToolCallDelta&) const = default;
};
struct ToolCallComplete {
    std::string tool_call_id;
    std::string name;
    JsonBox arguments;
    bool operator==(const ToolCallComplete&) const = default;
};
struct Usage {
    uint32_t input_tokens = 0;
    uint32_t output_tokens = 0;
    std::optional<uint32_t> cache_read_tokens;
    std::optional<uint32_t> cache_write_tokens;
    // The server reported no counts: these are the client's own estimate.
    bool estimated = false;
    bool operator==(const Usage&) const = default;
};
// The end of a successful stream. `stop_reason` holds the provider's own word when the finish
// reason does not say it: a refusal, a paused turn, a full context window or a reason this
// client does not know, kept as the provider gave it.
struct Finish {
    FinishReason finish_reason = FinishReason::Stop;
    UtcTime completed_at;
    std::optional<std::string> stop_reason;
    bool operator==(const Finish&) const = default;
};
// The whole answer of a non-streamed call.
struct Completed {
    std::string text;
    FinishReason finish_reason = FinishReason::Stop;
    std::optional<uint32_t> input_tokens;
    std::optional<uint32_t> output_tokens;
    UtcTime completed_at;
    std::optional<std::string> stop_reason;
    bool operator==(const Completed&) const = default;
};
// A failure of the call (the last event when the transport fails, the call is cancelled or the
// body held nothing usable), or an error the provider reported inside the body.
struct Error {
    ProviderError error;
    bool operator==(const Error&) const = default;
};

}  // namespace event

using StreamEvent = std::variant<event::Start, event::TextDelta, event::ThinkingDelta, event::ToolCallDelta,
                                 event::ToolCallComplete, event::Usage, event::Finish, event::Completed, event::Error>;

// A Start event with a fresh id from `ids` (version 7 UUIDs by default) and the current time.
StreamEvent make_start_event(core::IdGenerator& ids = core::default_ids());
// An Error event made from a call error (provider_error_from).
StreamEvent make_error_event(const ProviderCallError& error);
// The Error event of a cancelled stream: kind Cancelled, message "cancelled".
StreamEvent make_cancelled_event();

// A stream whose body ended before its end marker (no finish reason, no "[DONE]", no
// "message_stop"): what arrived is not a whole answer. Not repeated: the text so far is kept.
inline constexpr std::string_view kStreamEndedEarlyText = "the provider's stream ended early";
StreamEvent make_stream_ended_early_event();

// The stop reason an answer that the model declined carries.
inline constexpr std::string_view kRefusalStopReason = "refusal";

// A short description for logs and test failures ("TextDelta(\"hi\")", "Error(cancelled)").
std::string describe_event(const StreamEvent& event);

}  // namespace kestrune::provider
