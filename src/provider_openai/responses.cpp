/*
 * Builds the request body for the responses endpoint from a provider-neutral chat request.
 * build_responses_body walks the messages in order and lets rb_append_items add zero or more
 * entries to one "input" array, with the wording of each part depending on the role. Settings and
 * tools are added next, and the model's overrides are merged last. Content that has no form of its
 * own in a role is written as text, with media in assistant messages going through
 * media_part_rendering.
 */
#include "provider_openai/responses.hpp"

#include <nlohmann/json.hpp>

#include <variant>

#include "core/json.hpp"
#include "provider_openai/chat_completions.hpp"

namespace kestrune::provider_openai {

namespace responses_body_detail {

using nlohmann::json;
namespace part = provider::part;

json rb_typed_text(std::string_view type, std::string text) {
    return json{{"type", type}, {"text", std::move(text)}};
}

// Keeps a missing value apart from an empty one: the first gives None, the second Some(...) around
// a quoted empty text.
std::string rb_optional(const std::optional<std::string>& value) {
    return value ? "Some(" + core::json::debug_quote(*value) + ")" : "None";
}

// Gives exactly one content item for any part, so a user message keeps the number and order of its
// parts.
json rb_user_content(const provider::ContentPart& p) {
    return std::visit(
        [](const auto& v) -> json {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, part::Text>) {
                return rb_typed_text("input_text", v.text);
            } else if constexpr (std::is_same_v<T, part::ImageUrl>) {
                return json{{"type", "input_image"}, {"image_url", v.url}};
            } else if constexpr (std::is_same_v<T, part::ImageBase64>) {
                return json{{"type", "input_image"}, {"image_url", provider::base64_data_url(v.mime_type, v.data)}};
            } else if constexpr (std::is_same_v<T, part::AudioUrl>) {
                return json{{"type", "input_audio"}, {"audio_url", v.url}};
            } else if constexpr (std::is_same_v<T, part::AudioBase64>) {
                return json{{"type", "input_audio"}, {"audio_url", provider::base64_data_url(v.mime_type, v.data)}};
            } else if constexpr (std::is_same_v<T, part::ArtifactRef>) {
                return rb_typed_text("input_text", provider::artifact_placeholder_text(v.artifact_id));
            } else if constexpr (std::is_same_v<T, part::ToolCall>) {
                // A tool call in a user message is plain text, not a function_call item: id "c1",
                // name "add" and arguments {"a":1} give: tool_call c1 add {"a":1}
                return rb_typed_text("input_text",
                                     "tool_call " + v.id + " " + v.name + " " + compact_json_text(v.arguments.get()));
            } else if constexpr (std::is_same_v<T, part::ToolResult>) {
                return rb_typed_text("input_text", v.content);
            } else {
                // Stops the build when a new kind of part is added to the variant without a branch
                // here, instead of letting it be sent as empty text.
                static_assert(std::is_same_v<T, part::Reasoning>);
                // The reasoning itself is not sent; an empty text item holds its place.
                return rb_typed_text("input_text", "");
            }
        },
        p);
}

// The content item of an assistant part other than a tool call.
json rb_assistant_content(const provider::ContentPart& p) {
    if (const auto* t = std::get_if<part::Text>(&p)) return rb_typed_text("output_text", t->text);
    if (const auto* a = std::get_if<part::ArtifactRef>(&p))
        return rb_typed_text("output_text", provider::artifact_placeholder_text(a->artifact_id));
    if (const auto* r = std::get_if<part::ToolResult>(&p)) return rb_typed_text("output_text", r->content);
    if (std::holds_alternative<part::Reasoning>(p)) return rb_typed_text("output_text", "");
    // Reached by media parts. A tool call would also get here and come out as empty text, so the
    // caller has to filter those first.
    return rb_typed_text("output_text", media_part_rendering(p));
}

void rb_append_items(const provider::ModelMessage& message, json& input) {
    switch (message.role) {
        case provider::MessageRole::User: {
            json content = json::array();
            for (const auto& p : message.parts) content.push_back(rb_user_content(p));
            // Added even when the message has no parts; its content is then an empty array.
            input.push_back(json{{"role", "user"}, {"content", std::move(content)}});
            break;
        }
        case provider::MessageRole::Assistant: {
            // Two passes over the parts: content is gathered into one item, then the calls follow
            // as items of their own. Text A, a call, text B therefore become one assistant item
            // with A and B, followed by the call.
            json content = json::array();
            for (const auto& p : message.parts) {
                if (!std::holds_alternative<part::ToolCall>(p)) content.push_back(rb_assistant_content(p));
            }
            // A message made up of tool calls alone adds no assistant item, just its calls.
            if (!content.empty()) input.push_back(json{{"role", "assistant"}, {"content", std::move(content)}});
            for (const auto& p : message.parts) {
                if (const auto* c = std::get_if<part::ToolCall>(&p)) {
                    // The arguments travel as a string holding JSON, not as a nested object. The
                    // call_id is what a later function_call_output refers to.
                    input.push_back(json{{"type", "function_call"},
                                         {"call_id", c->id},
                                         {"name", c->name},
                                         {"arguments", compact_json_text(c->arguments.get())}});
                }
            }
            break;
        }
        case provider::MessageRole::Tool:
            // One item for each result, so a message with three results adds three. Parts of other
            // kinds are dropped in this role.
            for (const auto& p : message.parts) {
                if (const auto* r = std::get_if<part::ToolResult>(&p)) {
                    input.push_back(
                        json{{"type", "function_call_output"}, {"call_id", r->tool_call_id}, {"output", r->content}});
                }
            }
            break;
    }
}

}  // namespace responses_body_detail

std::string media_part_rendering(const provider::ContentPart& p) {
    namespace part = provider::part;
    using responses_body_detail::rb_optional;
    if (const auto* v = std::get_if<part::ImageUrl>(&p)) {
        return "ImageUrl { url: " + core::json::debug_quote(v->url) + ", detail: " + rb_optional(v->detail) + " }";
    }
    if (const auto* v = std::get_if<part::ImageBase64>(&p)) {
        return "ImageBase64 { mime_type: " + core::json::debug_quote(v->mime_type) +
               ", data: " + core::json::debug_quote(v->data) + " }";
    }
    if (const auto* v = std::get_if<part::AudioUrl>(&p)) {
        return "AudioUrl { url: " + core::json::debug_quote(v->url) + ", mime_type: " + rb_optional(v->mime_type) +
               " }";
    }
    if (const auto* v = std::get_if<part::AudioBase64>(&p)) {
        return "AudioBase64 { mime_type: " + core::json::debug_quote(v->mime_type) +
               ", data: " + core::json::debug_quote(v->data) + " }";
    }
    // Not a media part: the empty text is the answer for text, tool, artifact and reasoning parts.
    return {};
}

nlohmann::json build_responses_body(const provider::ChatRequest& request, bool stream) {
    using nlohmann::json;
    json input = json::array();
    for (const auto& message : request.messages) responses_body_detail::rb_append_items(message, input);

    json body = json::object();
    body["model"] = request.model;
    body["input"] = std::move(input);
    body["stream"] = stream;
    // Optional settings are left out when unset rather than sent as null. A system text that is
    // set but empty is still sent.
    if (request.system) body["instructions"] = *request.system;
    if (auto max_tokens = request.effective_max_tokens()) body["max_output_tokens"] = *max_tokens;
    if (request.reasoning_effort) body["reasoning"] = json{{"effort", *request.reasoning_effort}};
    if (!request.tools.empty()) {
        json tools = json::array();
        for (const auto& tool : request.tools) {
            tools.push_back(json{{"type", "function"},
                                 {"name", tool.name},
                                 {"description", tool.description},
                                 {"parameters", tool.parameters.get()}});
        }
        body["tools"] = std::move(tools);
    }
    // Has to come last, because an override replaces what was set above: a "tools" override
    // discards the list just built instead of adding to it. The "model", "input" and "stream"
    // members stay as set here.
    merge_request_overrides(body, request);
    return body;
}

}  // namespace kestrune::provider_openai
