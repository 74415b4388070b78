#include "provider_anthropic/messages_response.hpp"

#include <nlohmann/json.hpp>

#include "core/record_impl.hpp"

namespace kestrune::provider_anthropic {

KESTRUNE_RECORD_FIELDS(AnthropicUsage, (input_tokens, "input_tokens", core::json::kDefault),
                       (output_tokens, "output_tokens", core::json::kDefault), cache_creation_input_tokens,
                       cache_read_input_tokens)

KESTRUNE_RECORD_FIELDS(AnthropicResponse, (content, "content", core::json::kDefault), stop_reason,
                       (usage, "usage", core::json::kDefault))

core::Result<AnthropicResponse> decode_anthropic_response(std::string_view body) {
    return core::json::from_text<AnthropicResponse>(body);
}

std::string anthropic_response_text(const std::vector<nlohmann::json>& content) {
    std::string text;
    for (const auto& block : content) {
        if (!block.is_object()) continue;
        auto type = block.find("type");
        auto value = block.find("text");
        if (type == block.end() || value == block.end() || !value->is_string()) continue;
        if (!type->is_string() || type->get_ref<const std::string&>() != "text") continue;
        text += value->get_ref<const std::string&>();
    }
    return text;
}

provider::FinishReason finish_reason_from_stop_reason(std::optional<std::string_view> stop_reason) {
    if (stop_reason == "tool_use") return provider::FinishReason::ToolCalls;
    if (stop_reason == "max_tokens") return provider::FinishReason::Length;
    return provider::FinishReason::Stop;
}

}  // namespace kestrune::provider_anthropic

namespace kestrune::provider_anthropic {

std::optional<std::string> unmapped_stop_reason(std::optional<std::string_view> stop_reason) {
    if (!stop_reason || stop_reason->empty()) return std::nullopt;
    if (*stop_reason == "end_turn" || *stop_reason == "stop_sequence" || *stop_reason == "max_tokens" ||
        *stop_reason == "tool_use") {
        return std::nullopt;
    }
    return std::string(*stop_reason);
}

}  // namespace kestrune::provider_anthropic
