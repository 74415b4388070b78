#include "provider_openai/wire.hpp"

#include <nlohmann/json.hpp>

#include <limits>

#include "core/json.hpp"
#include "core/record_impl.hpp"
#include "provider/json_scan.hpp"

namespace kestrune::provider_openai {

KESTRUNE_RECORD_FIELDS(FunctionDelta, name, arguments)
KESTRUNE_RECORD_FIELDS(ToolCallDelta, index, id, function)
KESTRUNE_RECORD_FIELDS(Delta, content, reasoning, reasoning_content, refusal, tool_calls)
KESTRUNE_RECORD_FIELDS(StreamChoice, delta, finish_reason)
KESTRUNE_RECORD_FIELDS(StreamUsage, prompt_tokens, completion_tokens)
KESTRUNE_RECORD_FIELDS(ChatStreamChunk, choices, usage, error, timings)
KESTRUNE_RECORD_FIELDS(CompletionMessage, content, refusal, reasoning, reasoning_content)
KESTRUNE_RECORD_FIELDS(CompletionChoice, message, finish_reason)
KESTRUNE_RECORD_FIELDS(ChatCompletionResponse, choices, usage)

namespace {

using provider::JsonScan;
using provider::JsonSeenKeys;

// Calls `member(name)` for each member of the object that comes next; false when it is not one
// or a name repeats.
template <class Member>
bool scan_object(JsonScan& s, Member&& member) {
    if (!s.take('{')) return false;
    if (s.take('}')) return true;
    JsonSeenKeys seen;
    do {
        std::string_view name;
        if (!s.key(name) || !seen.add(name) || !member(name)) return false;
    } while (s.take(','));
    return s.take('}');
}

bool scan_optional_string(JsonScan& s, std::optional<std::string>& out) {
    if (s.take_null()) {
        out.reset();
        return true;
    }
    return s.string(out.emplace());
}

bool scan_delta(JsonScan& s, Delta& delta) {
    return scan_object(s, [&](std::string_view name) {
        if (name == "content") return scan_optional_string(s, delta.content);
        if (name == "reasoning") return scan_optional_string(s, delta.reasoning);
        if (name == "reasoning_content") return scan_optional_string(s, delta.reasoning_content);
        if (name == "refusal") return scan_optional_string(s, delta.refusal);
        // Tool-call fragments are read by the full decoder.
        if (name == "tool_calls") return s.take_null();
        return s.skip_scalar();
    });
}

bool scan_choice(JsonScan& s, StreamChoice& choice) {
    return scan_object(s, [&](std::string_view name) {
        if (name == "delta") {
            if (s.take_null()) {
                choice.delta.reset();
                return true;
            }
            return scan_delta(s, choice.delta.emplace());
        }
        if (name == "finish_reason") return scan_optional_string(s, choice.finish_reason);
        return s.skip_scalar();
    });
}

bool scan_choices(JsonScan& s, std::vector<StreamChoice>& choices) {
    if (!s.take('[')) return false;
    if (s.take(']')) return true;
    do {
        if (!scan_choice(s, choices.emplace_back())) return false;
    } while (s.take(','));
    return s.take(']');
}

}  // namespace

std::optional<ChatStreamChunk> scan_stream_chunk(std::string_view data) {
    JsonScan s(data);
    ChatStreamChunk chunk;
    const bool read = scan_object(s, [&](std::string_view name) {
        if (name == "choices") {
            if (s.take_null()) {
                chunk.choices.reset();
                return true;
            }
            return scan_choices(s, chunk.choices.emplace());
        }
        // Usage, an error and timings come once, at the end: the full decoder reads them.
        if (name == "usage" || name == "error" || name == "timings") return s.take_null();
        return s.skip_scalar();
    });
    if (!read || !s.at_end()) return std::nullopt;
    return chunk;
}

core::Result<ChatStreamChunk> decode_stream_chunk(std::string_view data) {
    if (auto fast = scan_stream_chunk(data)) return std::move(*fast);
    return decode_stream_chunk_strict(data);
}

core::Result<ChatStreamChunk> decode_stream_chunk_strict(std::string_view data) {
    // The stream skips unreadable chunks without a trace, so the positioned reader is not needed
    // here; parse_strict still refuses duplicate members.
    auto value = core::json::parse_strict(data);
    if (!value) return std::unexpected(std::move(value).error());
    return core::json::from_value<ChatStreamChunk>(*value);
}

core::Result<ChatCompletionResponse> decode_completion_response(std::string_view body) {
    return core::json::from_text<ChatCompletionResponse>(body);
}

core::Result<ChatCompletionResponse> decode_completion_value(const nlohmann::json& value) {
    return core::json::from_value<ChatCompletionResponse>(value);
}

provider::FinishReason finish_reason_from_wire(std::string_view text) {
    using provider::FinishReason;
    if (text.empty() || text == "stop") return FinishReason::Stop;
    if (text == "length") return FinishReason::Length;
    if (text == "tool_calls" || text == "function_call") return FinishReason::ToolCalls;
    if (text == "content_filter") return FinishReason::ContentFilter;
    return FinishReason::Error;
}

std::optional<provider::ProviderCallError> reported_error(const nlohmann::json& error) {
    if (error.is_string()) return provider::ProviderCallError::reported(std::nullopt, error.get<std::string>());
    if (!error.is_object()) return std::nullopt;
    auto text_of = [&](std::string_view key) -> std::optional<std::string> {
        auto it = error.find(key);
        if (it == error.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
        return it->get<std::string>();
    };
    std::optional<std::string> type = text_of("type");
    if (!type) type = text_of("code");
    std::optional<std::string> message = text_of("message");
    if (!message && !type) return std::nullopt;
    return provider::ProviderCallError::reported(std::move(type), message.value_or(kReportedErrorText));
}

std::string completion_message_text(const CompletionMessage& message, bool* refused) {
    if (message.content && !message.content->empty()) return *message.content;
    if (message.refusal && !message.refusal->empty()) {
        if (refused) *refused = true;
        return *message.refusal;
    }
    return message.content.value_or("");
}

std::optional<std::string> unmapped_finish_reason(std::string_view text) {
    if (text.empty() || text == "stop" || text == "length" || text == "tool_calls" || text == "function_call" ||
        text == "content_filter") {
        return std::nullopt;
    }
    return std::string(text);
}

namespace {

// The `key` strings of every element of every output item's "content", joined.
std::string output_content_strings(const nlohmann::json& reply, std::string_view key) {
    auto output = reply.find("output");
    if (output == reply.end() || !output->is_array()) return {};
    std::string text;
    for (const auto& item : *output) {
        if (!item.is_object()) continue;
        auto content = item.find("content");
        if (content == item.end() || !content->is_array()) continue;
        for (const auto& element : *content) {
            if (!element.is_object()) continue;
            auto piece = element.find(key);
            if (piece != element.end() && piece->is_string()) text += piece->get_ref<const std::string&>();
        }
    }
    return text;
}

}  // namespace

std::string responses_output_text(const nlohmann::json& reply) {
    if (!reply.is_object()) return {};
    if (auto it = reply.find("output_text"); it != reply.end() && it->is_string()) return it->get<std::string>();
    return output_content_strings(reply, "text");
}

std::string responses_refusal_text(const nlohmann::json& reply) {
    if (!reply.is_object()) return {};
    return output_content_strings(reply, "refusal");
}

provider::FinishReason responses_finish_reason(const nlohmann::json& reply) {
    using provider::FinishReason;
    if (!reply.is_object()) return FinishReason::Stop;
    auto status = reply.find("status");
    if (status == reply.end() || !status->is_string()) return FinishReason::Stop;
    const auto& text = status->get_ref<const std::string&>();
    if (text == "incomplete") return FinishReason::Length;
    if (text == "failed") return FinishReason::Error;
    return FinishReason::Stop;
}

std::optional<uint32_t> lenient_token_count(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    if (it->is_number_unsigned()) {
        auto n = it->get<uint64_t>();
        if (n <= std::numeric_limits<uint32_t>::max()) return static_cast<uint32_t>(n);
        return std::nullopt;
    }
    if (it->is_number_integer()) {
        auto n = it->get<int64_t>();
        if (n >= 0 && n <= static_cast<int64_t>(std::numeric_limits<uint32_t>::max())) return static_cast<uint32_t>(n);
    }
    return std::nullopt;
}

}  // namespace kestrune::provider_openai
