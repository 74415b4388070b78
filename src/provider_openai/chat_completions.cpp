#include "provider_openai/chat_completions.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <variant>

#include "core/json.hpp"

namespace kestrune::provider_openai {

namespace chat_body_detail {

using nlohmann::json;
namespace part = provider::part;

bool cc_is_media(const provider::ContentPart& p) {
    return std::holds_alternative<part::ImageUrl>(p) || std::holds_alternative<part::ImageBase64>(p) ||
           std::holds_alternative<part::AudioUrl>(p) || std::holds_alternative<part::AudioBase64>(p);
}

json cc_text_part(std::string text) {
    return json{{"type", "text"}, {"text", std::move(text)}};
}

// One element of the array form of a user message's content.
json cc_user_content_part(const provider::ContentPart& p) {
    return std::visit(
        [](const auto& v) -> json {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, part::Text>) {
                return cc_text_part(v.text);
            } else if constexpr (std::is_same_v<T, part::ImageUrl>) {
                json detail = v.detail ? json(*v.detail) : json(nullptr);
                return json{{"type", "image_url"}, {"image_url", {{"url", v.url}, {"detail", std::move(detail)}}}};
            } else if constexpr (std::is_same_v<T, part::ImageBase64>) {
                return json{{"type", "image_url"},
                            {"image_url", {{"url", provider::base64_data_url(v.mime_type, v.data)}}}};
            } else if constexpr (std::is_same_v<T, part::AudioUrl>) {
                return json{{"type", "input_audio"},
                            {"input_audio", {{"data", v.url}, {"format", audio_input_format(v.mime_type)}}}};
            } else if constexpr (std::is_same_v<T, part::AudioBase64>) {
                return json{
                    {"type", "input_audio"},
                    {"input_audio",
                     {{"data", v.data}, {"format", audio_input_format(std::optional<std::string>(v.mime_type))}}}};
            } else if constexpr (std::is_same_v<T, part::ArtifactRef>) {
                return cc_text_part(provider::artifact_placeholder_text(v.artifact_id));
            } else if constexpr (std::is_same_v<T, part::ToolCall>) {
                return cc_text_part("tool_call " + v.id + " " + v.name + " " + compact_json_text(v.arguments.get()));
            } else if constexpr (std::is_same_v<T, part::ToolResult>) {
                return cc_text_part(v.content);
            } else {
                static_assert(std::is_same_v<T, part::Reasoning>);
                return cc_text_part("");
            }
        },
        p);
}

// The text a part adds to the plain-string form of a user message.
void cc_append_user_text(const provider::ContentPart& p, std::string& out) {
    if (const auto* t = std::get_if<part::Text>(&p)) {
        out += t->text;
    } else if (const auto* a = std::get_if<part::ArtifactRef>(&p)) {
        out += provider::artifact_placeholder_text(a->artifact_id);
    } else if (const auto* c = std::get_if<part::ToolCall>(&p)) {
        out += c->name + "(" + compact_json_text(c->arguments.get()) + ")";
    } else if (const auto* r = std::get_if<part::ToolResult>(&p)) {
        out += r->content;
    }
    // Reasoning adds nothing; media parts never reach the string form.
}

json cc_user_message(const provider::ModelMessage& message) {
    bool has_media = false;
    for (const auto& p : message.parts) has_media = has_media || cc_is_media(p);
    if (has_media) {
        json content = json::array();
        for (const auto& p : message.parts) content.push_back(cc_user_content_part(p));
        return json{{"role", "user"}, {"content", std::move(content)}};
    }
    std::string text;
    for (const auto& p : message.parts) cc_append_user_text(p, text);
    return json{{"role", "user"}, {"content", std::move(text)}};
}

json cc_assistant_message(const provider::ModelMessage& message) {
    json tool_calls = json::array();
    std::string text;
    for (const auto& p : message.parts) {
        if (const auto* c = std::get_if<part::ToolCall>(&p)) {
            tool_calls.push_back(
                json{{"id", c->id},
                     {"type", "function"},
                     {"function", {{"name", c->name}, {"arguments", compact_json_text(c->arguments.get())}}}});
        } else if (const auto* t = std::get_if<part::Text>(&p)) {
            text += t->text;
        } else if (const auto* a = std::get_if<part::ArtifactRef>(&p)) {
            text += provider::artifact_placeholder_text(a->artifact_id);
        } else if (const auto* r = std::get_if<part::ToolResult>(&p)) {
            text += r->content;
        }
    }
    json out{{"role", "assistant"}};
    if (text.empty() && !tool_calls.empty()) {
        out["content"] = nullptr;
    } else {
        out["content"] = std::move(text);
    }
    if (!tool_calls.empty()) out["tool_calls"] = std::move(tool_calls);
    return out;
}

void cc_append_messages(const provider::ModelMessage& message, json& out) {
    switch (message.role) {
        case provider::MessageRole::User:
            out.push_back(cc_user_message(message));
            break;
        case provider::MessageRole::Assistant:
            out.push_back(cc_assistant_message(message));
            break;
        case provider::MessageRole::Tool:
            for (const auto& p : message.parts) {
                if (const auto* r = std::get_if<part::ToolResult>(&p)) {
                    out.push_back(json{{"role", "tool"}, {"tool_call_id", r->tool_call_id}, {"content", r->content}});
                }
            }
            break;
    }
}

}  // namespace chat_body_detail

std::string compact_json_text(const nlohmann::json& value) {
    // nlohmann's object keeps members in ascending byte order and dumps without blanks.
    return core::json::dump(value);
}

std::string_view audio_input_format(const std::optional<std::string>& mime_type) {
    if (!mime_type) return "wav";
    const std::string& m = *mime_type;
    if (m == "audio/mpeg" || m == "audio/mp3") return "mp3";
    if (m == "audio/mp4" || m == "audio/m4a") return "mp4";
    return "wav";
}

void merge_request_overrides(nlohmann::json& body, const provider::ChatRequest& request) {
    const nlohmann::json* overrides = request.config_member("request_overrides");
    if (overrides == nullptr || !overrides->is_object() || !body.is_object()) return;
    for (const auto& [name, value] : overrides->items()) {
        if (name == "model" || name == "messages" || name == "input" || name == "stream") continue;
        body[name] = value;
    }
}

nlohmann::json build_chat_completions_body(const provider::ChatRequest& request, bool stream) {
    using nlohmann::json;
    json messages = json::array();
    if (request.system) messages.push_back(json{{"role", "system"}, {"content", *request.system}});
    for (const auto& message : request.messages) chat_body_detail::cc_append_messages(message, messages);

    json body = json::object();
    body["model"] = request.model;
    body["messages"] = std::move(messages);
    body["stream"] = stream;
    if (auto max_tokens = request.effective_max_tokens()) body["max_tokens"] = *max_tokens;
    if (request.temperature) {
        // The 32-bit value is widened as it is (0.7f is sent as 0.699999988079071).
        double widened = static_cast<double>(*request.temperature);
        body["temperature"] = std::isfinite(widened) ? json(widened) : json(nullptr);
    }
    if (request.reasoning_effort) body["reasoning_effort"] = *request.reasoning_effort;
    if (!request.tools.empty()) {
        json tools = json::array();
        for (const auto& tool : request.tools) {
            tools.push_back(json{
                {"type", "function"},
                {"function",
                 {{"name", tool.name}, {"description", tool.description}, {"parameters", tool.parameters.get()}}}});
        }
        body["tools"] = std::move(tools);
    }
    merge_request_overrides(body, request);
    return body;
}

}  // namespace kestrune::provider_openai
