// The provider-neutral conversation: ContentPart (one piece of message content, a JSON object
// tagged by "type"), MessageRole and ModelMessage. Their JSON form is what the UI exchanges and
// the store keeps, so encoding and decoding (with the reader's error texts) live here too.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/enum_text.hpp"
#include "core/record.hpp"
#include "core/result.hpp"
#include "provider/json_box.hpp"

namespace kestrune::provider {

namespace part {

struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
};
struct ImageUrl {
    std::string url;
    std::optional<std::string> detail;
    bool operator==(const ImageUrl&) const = default;
};
struct ImageBase64 {
    std::string mime_type;
    std::string data;
    bool operator==(const ImageBase64&) const = default;
};
struct AudioUrl {
    std::string url;
    std::optional<std::string> mime_type;
    bool operator==(const AudioUrl&) const = default;
};
struct AudioBase64 {
    std::string mime_type;
    std::string data;
    bool operator==(const AudioBase64&) const = default;
};
struct ArtifactRef {
    std::string artifact_id;  // lower-case hyphenated UUID
    std::optional<std::string> mime_type;
    std::optional<std::string> filename;
    bool operator==(const ArtifactRef&) const = default;
};
struct ToolCall {
    std::string id;
    std::string name;
    JsonBox arguments;  // any JSON value, kept as given
    bool operator==(const ToolCall&) const = default;
};
struct ToolResult {
    std::string tool_call_id;
    std::string content;
    bool is_error = false;
    bool operator==(const ToolResult&) const = default;
};
struct Reasoning {
    std::string text;
    std::optional<std::string> signature;
    bool operator==(const Reasoning&) const = default;
};

}  // namespace part

// The nine kinds, in the order of their tags ("text", "image_url", "image_base64", "audio_url",
// "audio_base64", "artifact_ref", "tool_call", "tool_result", "reasoning").
using ContentPart = std::variant<part::Text, part::ImageUrl, part::ImageBase64, part::AudioUrl, part::AudioBase64,
                                 part::ArtifactRef, part::ToolCall, part::ToolResult, part::Reasoning>;

// The "type" tag of a part.
std::string_view content_part_tag(const ContentPart& part);

// "[artifact:<id>]": the text a request carries in place of an artifact it does not send.
std::string artifact_placeholder_text(std::string_view artifact_id);
// "data:<mime type>;base64,<data>".
std::string base64_data_url(std::string_view mime_type, std::string_view data);

enum class MessageRole { User, Assistant, Tool };
KESTRUNE_ENUM_TEXTS(MessageRole, kMessageRoles, parse_message_role, "user", "assistant", "tool")

struct ModelMessage {
    MessageRole role = MessageRole::User;
    std::vector<ContentPart> parts;
    bool operator==(const ModelMessage&) const = default;
};

// Encoding: every field of the variant is written, an absent optional as null.
nlohmann::json content_part_to_json(const ContentPart& part);
nlohmann::json content_parts_to_json(const std::vector<ContentPart>& parts);

// A user message's parts: `text` as a first text part when it is not empty and the parts do not
// already begin with exactly that text, then `parts`.
std::vector<ContentPart> text_then_parts(const std::string& text, std::vector<ContentPart> parts);
nlohmann::json model_message_to_json(const ModelMessage& message);

// Decoding a parsed value: errors carry the reader's texts without a position.
core::Result<ContentPart> content_part_from_json(const nlohmann::json& value);
core::Result<std::vector<ContentPart>> content_parts_from_json(const nlohmann::json& value);
core::Result<ModelMessage> model_message_from_json(const nlohmann::json& value);

// Decoding JSON text: the same texts followed by " at line L column C" where the reader gives one.
core::Result<ContentPart> content_part_from_text(std::string_view text);
core::Result<std::vector<ContentPart>> content_parts_from_text(std::string_view text);
core::Result<ModelMessage> model_message_from_text(std::string_view text);

// Record hooks, so other records can hold messages and parts as fields (core/record.hpp). The
// part hooks sit in namespace part, where argument-dependent lookup finds them for the variant.
KESTRUNE_RECORD(ModelMessage)
namespace part {
KESTRUNE_RECORD(ContentPart)
}  // namespace part

}  // namespace kestrune::provider
