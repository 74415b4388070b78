#include "provider/message.hpp"

#include <fmt/format.h>

#include "core/record_impl.hpp"

namespace kestrune::provider {

namespace json = core::json;

namespace message_detail {

const std::vector<std::string_view>& msg_part_tags() {
    static const std::vector<std::string_view> tags = {"text",      "image_url",    "image_base64",
                                                       "audio_url", "audio_base64", "artifact_ref",
                                                       "tool_call", "tool_result",  "reasoning"};
    return tags;
}

}  // namespace message_detail

// ---- The variants' fields ----

namespace part {

static const auto& kestrune_part_fields(const Text*) {
    static const auto f = std::make_tuple(json::detail::make_field(&Text::text, "text"));
    return f;
}
static const auto& kestrune_part_fields(const ImageUrl*) {
    static const auto f = std::make_tuple(json::detail::make_field(&ImageUrl::url, "url"),
                                          json::detail::make_field(&ImageUrl::detail, "detail"));
    return f;
}
static const auto& kestrune_part_fields(const ImageBase64*) {
    static const auto f = std::make_tuple(json::detail::make_field(&ImageBase64::mime_type, "mime_type"),
                                          json::detail::make_field(&ImageBase64::data, "data"));
    return f;
}
static const auto& kestrune_part_fields(const AudioUrl*) {
    static const auto f = std::make_tuple(json::detail::make_field(&AudioUrl::url, "url"),
                                          json::detail::make_field(&AudioUrl::mime_type, "mime_type"));
    return f;
}
static const auto& kestrune_part_fields(const AudioBase64*) {
    static const auto f = std::make_tuple(json::detail::make_field(&AudioBase64::mime_type, "mime_type"),
                                          json::detail::make_field(&AudioBase64::data, "data"));
    return f;
}
static const auto& kestrune_part_fields(const ArtifactRef*) {
    static const auto f = std::make_tuple(json::detail::make_field(&ArtifactRef::artifact_id, "artifact_id"),
                                          json::detail::make_field(&ArtifactRef::mime_type, "mime_type"),
                                          json::detail::make_field(&ArtifactRef::filename, "filename"));
    return f;
}
static const auto& kestrune_part_fields(const ToolCall*) {
    static const auto f = std::make_tuple(json::detail::make_field(&ToolCall::id, "id"),
                                          json::detail::make_field(&ToolCall::name, "name"),
                                          json::detail::make_field(&ToolCall::arguments, "arguments"));
    return f;
}
static const auto& kestrune_part_fields(const ToolResult*) {
    static const auto f = std::make_tuple(json::detail::make_field(&ToolResult::tool_call_id, "tool_call_id"),
                                          json::detail::make_field(&ToolResult::content, "content"),
                                          json::detail::make_field(&ToolResult::is_error, "is_error"));
    return f;
}
static const auto& kestrune_part_fields(const Reasoning*) {
    static const auto f = std::make_tuple(json::detail::make_field(&Reasoning::text, "text"),
                                          json::detail::make_field(&Reasoning::signature, "signature"));
    return f;
}

// Reads a variant's fields from the members beside "type" (other members are ignored).
template <class V>
core::Status kestrune_decode_part_fields(json::Node node, V& out) {
    return json::detail::decode_record(node, out, "", kestrune_part_fields(static_cast<const V*>(nullptr)));
}

// "artifact_id" is a UUID, which the generic string field does not check, so this variant's
// members are read by hand with the same rules: unknown members ignored, a repeated one fails,
// the first missing required field is reported once all members are read.
template <>
core::Status kestrune_decode_part_fields(json::Node node, ArtifactRef& out) {
    bool seen[3] = {false, false, false};
    static constexpr std::string_view keys[3] = {"artifact_id", "mime_type", "filename"};
    for (const auto& member : node.members()) {
        int j = 0;
        while (j < 3 && keys[j] != member.key) ++j;
        if (j == 3) continue;
        if (seen[j]) return core::fail(node.fail_after_key(member.index, json::duplicate_field(member.key)));
        seen[j] = true;
        core::Status st = j == 0   ? json::decode_uuid(member.value, out.artifact_id)
                          : j == 1 ? json::decode_field(member.value, out.mime_type)
                                   : json::decode_field(member.value, out.filename);
        if (!st) return core::fail(node.settle_member(member.index, std::move(st).error()));
    }
    if (!seen[0]) return core::fail(node.fail_at_close(json::missing_field("artifact_id")));
    if (!seen[1]) out.mime_type.reset();
    if (!seen[2]) out.filename.reset();
    return core::ok();
}

template <class V>
core::Status kestrune_decode_variant(json::Node node, ContentPart& value) {
    V v{};
    auto st = kestrune_decode_part_fields(node, v);
    if (!st) return st;
    value = std::move(v);
    return core::ok();
}

core::Status kestrune_json_decode(json::Node node, ContentPart& value) {
    auto tag = json::read_union_tag(node, "type", "ContentPart", message_detail::msg_part_tags());
    if (!tag) return core::fail(std::move(tag).error());
    json::Node fields = node.buffered();
    switch (*tag) {
        case 0:
            return kestrune_decode_variant<Text>(fields, value);
        case 1:
            return kestrune_decode_variant<ImageUrl>(fields, value);
        case 2:
            return kestrune_decode_variant<ImageBase64>(fields, value);
        case 3:
            return kestrune_decode_variant<AudioUrl>(fields, value);
        case 4:
            return kestrune_decode_variant<AudioBase64>(fields, value);
        case 5:
            return kestrune_decode_variant<ArtifactRef>(fields, value);
        case 6:
            return kestrune_decode_variant<ToolCall>(fields, value);
        case 7:
            return kestrune_decode_variant<ToolResult>(fields, value);
        default:
            return kestrune_decode_variant<Reasoning>(fields, value);
    }
}

void kestrune_json_encode(const ContentPart& value, json::Ordered& out) {
    out = json::Ordered::object();
    out["type"] = std::string(content_part_tag(value));
    std::visit(
        [&](const auto& v) {
            json::Ordered fields;
            json::detail::encode_record(v, fields, kestrune_part_fields(&v));
            for (auto it = fields.begin(); it != fields.end(); ++it) out[it.key()] = std::move(it.value());
        },
        value);
}

std::string kestrune_json_text(const ContentPart& value, int indent) {
    json::Ordered out;
    kestrune_json_encode(value, out);
    return json::dump(out, indent);
}

template <class V>
const json::RecordShape& kestrune_part_shape(std::string_view name) {
    static const json::RecordShape shape =
        json::detail::record_shape_of<V>(name, kestrune_part_fields(static_cast<const V*>(nullptr)));
    return shape;
}

const json::TypeShape& kestrune_json_shape(const ContentPart*) {
    const auto& tags = message_detail::msg_part_tags();
    static const json::RecordTypeShape shape(
        json::RecordShape{"ContentPart",
                          {},
                          "type",
                          {{tags[0], &kestrune_part_shape<Text>("TextPart")},
                           {tags[1], &kestrune_part_shape<ImageUrl>("ImageUrlPart")},
                           {tags[2], &kestrune_part_shape<ImageBase64>("ImageBase64Part")},
                           {tags[3], &kestrune_part_shape<AudioUrl>("AudioUrlPart")},
                           {tags[4], &kestrune_part_shape<AudioBase64>("AudioBase64Part")},
                           {tags[5], &kestrune_part_shape<ArtifactRef>("ArtifactRefPart")},
                           {tags[6], &kestrune_part_shape<ToolCall>("ToolCallPart")},
                           {tags[7], &kestrune_part_shape<ToolResult>("ToolResultPart")},
                           {tags[8], &kestrune_part_shape<Reasoning>("ReasoningPart")}}});
    return shape.type();
}

}  // namespace part

std::string_view content_part_tag(const ContentPart& part) {
    return message_detail::msg_part_tags()[part.index()];
}

std::string artifact_placeholder_text(std::string_view artifact_id) {
    return fmt::format("[artifact:{}]", artifact_id);
}

std::string base64_data_url(std::string_view mime_type, std::string_view data) {
    return fmt::format("data:{};base64,{}", mime_type, data);
}

// ---- ModelMessage ----

static const auto& kestrune_message_fields() {
    static const auto f = std::make_tuple(json::detail::make_field(&ModelMessage::role, "role"),
                                          json::detail::make_field(&ModelMessage::parts, "parts"));
    return f;
}

core::Status kestrune_json_decode(json::Node node, ModelMessage& value) {
    // A message is an object; the list form some readers also take for structs is refused.
    if (!node.is_object()) return core::fail(node.fail_type("struct ModelMessage"));
    return json::detail::decode_record(node, value, "ModelMessage", kestrune_message_fields());
}

void kestrune_json_encode(const ModelMessage& value, json::Ordered& out) {
    json::detail::encode_record(value, out, kestrune_message_fields());
}

std::string kestrune_json_text(const ModelMessage& value, int indent) {
    json::Ordered out;
    kestrune_json_encode(value, out);
    return json::dump(out, indent);
}

const json::TypeShape& kestrune_json_shape(const ModelMessage*) {
    static const json::RecordTypeShape shape(
        json::detail::record_shape_of<ModelMessage>("ModelMessage", kestrune_message_fields()));
    return shape.type();
}

// ---- Plain JSON values ----

nlohmann::json content_part_to_json(const ContentPart& part) {
    json::Ordered out;
    part::kestrune_json_encode(part, out);
    return json::to_plain_value(out);
}

nlohmann::json content_parts_to_json(const std::vector<ContentPart>& parts) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& p : parts) out.push_back(content_part_to_json(p));
    return out;
}

nlohmann::json model_message_to_json(const ModelMessage& message) {
    json::Ordered out;
    kestrune_json_encode(message, out);
    return json::to_plain_value(out);
}

core::Result<ContentPart> content_part_from_json(const nlohmann::json& value) {
    return json::from_value<ContentPart>(value);
}
core::Result<std::vector<ContentPart>> content_parts_from_json(const nlohmann::json& value) {
    return json::from_value<std::vector<ContentPart>>(value);
}
core::Result<ModelMessage> model_message_from_json(const nlohmann::json& value) {
    return json::from_value<ModelMessage>(value);
}

core::Result<ContentPart> content_part_from_text(std::string_view text) {
    return json::from_text<ContentPart>(text);
}
core::Result<std::vector<ContentPart>> content_parts_from_text(std::string_view text) {
    return json::from_text<std::vector<ContentPart>>(text);
}
core::Result<ModelMessage> model_message_from_text(std::string_view text) {
    return json::from_text<ModelMessage>(text);
}

std::vector<ContentPart> text_then_parts(const std::string& text, std::vector<ContentPart> parts) {
    if (text.empty()) return parts;
    if (!parts.empty()) {
        if (const auto* first = std::get_if<part::Text>(&parts.front()); first && first->text == text) return parts;
    }
    parts.insert(parts.begin(), part::Text{text});
    return parts;
}

}  // namespace kestrune::provider
