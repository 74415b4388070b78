#include "tools/media_evidence.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>

#include "core/json.hpp"
#include "core/record.hpp"
#include "core/record_impl.hpp"
#include "core/unicode.hpp"
#include "core/uuid.hpp"

namespace kestrune::tools {

using nlohmann::json;

namespace media_detail {

// A copy of the member's value of any type, or null when it is absent.
json copy_of(const json& object, std::string_view key) {
    const json* value = core::json::member(object, key);
    return value ? *value : json(nullptr);
}

// A JSON integer that fits an unsigned 64-bit value; a fraction, an exponent or a sign refuses it.
std::optional<uint64_t> as_unsigned_integer(const json* value) {
    if (value == nullptr) return std::nullopt;
    auto number = core::json::from_value<uint64_t>(*value);
    return number ? std::optional<uint64_t>(*number) : std::nullopt;
}

// The element's `key` when it is a string with something left after trimming (returned
// untrimmed); `refusal` otherwise, also when the element is no object.
core::Result<std::string> required_text(const json& element, std::string_view key, std::string_view refusal) {
    const json* value = core::json::member(element, key);
    if (value == nullptr || !value->is_string() || core::unicode::is_blank(value->get_ref<const std::string&>()))
        return core::fail(std::string(refusal));
    return value->get<std::string>();
}

// The element's "bbox" when it is an array of exactly four values.
core::Result<const json*> four_value_bbox(const json& element, std::string_view refusal) {
    const json* bbox = core::json::member(element, "bbox");
    if (bbox == nullptr || !bbox->is_array() || bbox->size() != 4) return core::fail(std::string(refusal));
    return bbox;
}

// {"coordinate_space": "normalized", "height", "width", "x", "y"}: copies of the four values.
json region_of(const json& bbox) {
    return json{
        {"x", bbox[0]}, {"y", bbox[1]}, {"width", bbox[2]}, {"height", bbox[3]}, {"coordinate_space", "normalized"}};
}

json confidence_value(std::optional<float> confidence) {
    return confidence ? json(static_cast<double>(*confidence)) : json(nullptr);
}

// The keys every evidence item has.
json base_item(std::string_view kind, std::string content, const std::string& artifact_id, json confidence) {
    return json{{"kind", kind},
                {"content", std::move(content)},
                {"artifact_id", artifact_id},
                {"confidence", std::move(confidence)},
                {"untrusted", true}};
}

json list_schema(std::string_view list, std::size_t max_items, json artifact_id = json{{"type", "string"}}) {
    json properties = json::object();
    properties["artifact_id"] = std::move(artifact_id);
    properties[std::string(list)] = json{{"type", "array"}, {"maxItems", max_items}};
    return json{{"type", "object"}, {"required", json::array({"artifact_id", list})}, {"properties", properties}};
}

// One tool that turns the elements of one list argument into evidence items.
struct EvidenceListShape {
    std::string_view name;
    std::string_view description;
    std::string_view capability;
    std::string_view list;
    std::string_view list_type_text;
    std::string_view budget_text;
    json (*schema)();
    // The item of one element, or the element's refusal; `arguments` is the whole call's.
    core::Result<json> (*item)(const json& element, const json& arguments, const std::string& artifact_id);
};

// The tool of one shape; the shapes are constants, so the call keeps a reference.
ToolOutput evidence_list(const EvidenceListShape& shape, const json& arguments) {
    auto artifact_id = parse_artifact_id(arguments);
    if (!artifact_id) return media_failure(artifact_id.error().message());
    const json* list = core::json::member(arguments, shape.list);
    if (list == nullptr || !list->is_array()) return media_failure(std::string(shape.list_type_text));
    // The budget is tested on the length alone, so an oversized list costs nothing to refuse.
    if (list->size() > kMediaEvidenceItemBudget) return media_failure(std::string(shape.budget_text));
    json items = json::array();
    items.get_ref<json::array_t&>().reserve(list->size());
    for (const json& element : *list) {
        auto item = shape.item(element, arguments, *artifact_id);
        if (!item) return media_failure(item.error().message());
        items.push_back(std::move(*item));
    }
    return ToolOutput::ok(evidence_result(shape.capability, *artifact_id, std::move(items)));
}

ToolPtr make_evidence_list_tool(const EvidenceListShape& shape) {
    return make_tool({std::string(shape.name), std::string(shape.description), RiskLevel::ReadOnly, shape.schema()},
                     [&shape](const json& arguments, const ToolContext&) { return evidence_list(shape, arguments); });
}

core::Result<json> asr_item(const json& segment, const json& arguments, const std::string& artifact_id) {
    std::string text = TRY(required_text(segment, "text", "each ASR segment requires non-empty text"));
    json range = TRY(parse_time_range_ms(segment));
    auto confidence = TRY(parse_confidence(core::json::member(segment, "confidence")));
    json item = base_item("transcript", std::move(text), artifact_id, confidence_value(confidence));
    item["time_range_ms"] = std::move(range);
    item["speaker"] = copy_of(segment, "speaker");
    item["language"] = copy_of(arguments, "language");
    // Only a segment's own flags count; the top-level "noise_flags" is advice in the schema.
    item["uncertainty"] = copy_of(segment, "noise_flags");
    item["region"] = nullptr;
    item["source_agent_id"] = nullptr;
    return item;
}

core::Result<json> audio_event_item(const json& event, const json& /*arguments*/, const std::string& artifact_id) {
    std::string label = TRY(required_text(event, "label", "each audio event requires label"));
    json range = TRY(parse_time_range_ms(event));
    auto confidence = TRY(parse_confidence(core::json::member(event, "confidence")));
    json item = base_item("audio_event", std::move(label), artifact_id, confidence_value(confidence));
    item["time_range_ms"] = std::move(range);
    item["details"] = event;
    return item;
}

core::Result<json> ocr_item(const json& block, const json& /*arguments*/, const std::string& artifact_id) {
    std::string text = TRY(required_text(block, "text", "each OCR block requires text"));
    const json* bbox = TRY(four_value_bbox(block, "OCR bbox must contain [x,y,width,height]"));
    for (const json& value : *bbox) {
        if (!value.is_number() || value.get<double>() < 0.0 || value.get<double>() > 1.0)
            return core::fail("OCR bbox values must be normalized between 0 and 1");
    }
    auto confidence = TRY(parse_confidence(core::json::member(block, "confidence")));
    json item = base_item("ocr_text", std::move(text), artifact_id, confidence_value(confidence));
    item["region"] = region_of(*bbox);
    item["language"] = copy_of(block, "language");
    item["reading_order"] = copy_of(block, "reading_order");
    return item;
}

core::Result<json> detection_item(const json& detection, const json& /*arguments*/, const std::string& artifact_id) {
    std::string label = TRY(required_text(detection, "label", "each detection requires label"));
    // Detectors report boxes in their own units, so the values are not range-checked here.
    const json* bbox = TRY(four_value_bbox(detection, "detection bbox must contain [x,y,width,height]"));
    auto confidence = TRY(parse_confidence(core::json::member(detection, "confidence")));
    json item = base_item("detection", std::move(label), artifact_id, confidence_value(confidence));
    item["region"] = region_of(*bbox);
    return item;
}

core::Result<json> layout_item(const json& region, const json& /*arguments*/, const std::string& artifact_id) {
    const json* bbox = TRY(four_value_bbox(region, "layout bbox must contain [x,y,width,height]"));
    std::string content = core::json::string_member(region, "label").value_or("region");
    // A layout's confidence is whatever the region says ("high" included), copied unchecked.
    json item = base_item("layout", std::move(content), artifact_id, copy_of(region, "confidence"));
    item["region"] = region_of(*bbox);
    item["reading_order"] = copy_of(region, "reading_order");
    return item;
}

json asr_schema() {
    json schema = list_schema("segments", kMediaEvidenceItemBudget);
    schema["properties"]["language"] = json{{"type", "string"}};
    schema["properties"]["noise_flags"] = json{{"type", "array"}, {"items", {{"type", "string"}}}};
    return schema;
}
json audio_event_schema() {
    return list_schema("events", kMediaEvidenceItemBudget, json{{"type", "string"}, {"maxLength", 100}});
}
json ocr_schema() {
    return list_schema("blocks", kMediaEvidenceItemBudget);
}
json detect_schema() {
    return list_schema("detections", kMediaEvidenceItemBudget);
}
json layout_schema() {
    return list_schema("regions", kMediaEvidenceItemBudget);
}

constexpr EvidenceListShape kAsr{"media.asr",
                                 "Normalize ASR transcript segments with timestamps, speakers and confidence",
                                 "audio.asr",
                                 "segments",
                                 "segments must be an array",
                                 "ASR result exceeds the evidence item budget",
                                 asr_schema,
                                 asr_item};
constexpr EvidenceListShape kAudioEvent{"media.audio_event",
                                        "Normalize timestamped sound, music and emotion events",
                                        "audio.event",
                                        "events",
                                        "events must be an array",
                                        "audio event result exceeds the evidence item budget",
                                        audio_event_schema,
                                        audio_event_item};
constexpr EvidenceListShape kOcr{"media.ocr",
                                 "Normalize OCR blocks with language, confidence, bounding box and reading order",
                                 "vision.ocr",
                                 "blocks",
                                 "blocks must be an array",
                                 "OCR result exceeds the evidence item budget",
                                 ocr_schema,
                                 ocr_item};
constexpr EvidenceListShape kDetect{"media.image_detect",
                                    "Normalize detected image objects and regions",
                                    "vision.detect",
                                    "detections",
                                    "detections must be an array",
                                    "image detection result exceeds the evidence item budget",
                                    detect_schema,
                                    detection_item};
constexpr EvidenceListShape kLayout{
    "media.image_layout",       "Normalize image layout regions and reading order",     "vision.layout", "regions",
    "regions must be an array", "image layout result exceeds the evidence item budget", layout_schema,   layout_item};

core::Result<json> describe(const json& arguments) {
    std::string artifact_id = TRY(parse_artifact_id(arguments));
    std::string text = TRY(required_text(arguments, "description", "description is required"));
    auto confidence = TRY(parse_confidence(core::json::member(arguments, "confidence")));
    json items = json::array({base_item("description", std::move(text), artifact_id, confidence_value(confidence))});
    return evidence_result("vision.describe", artifact_id, std::move(items));
}

// The graph's nodes are handed on as they came; only the graph's shape and size are checked.
core::Result<json> task_graph(const json& arguments) {
    std::string artifact_id = TRY(parse_artifact_id(arguments));
    const json* frames = core::json::member(arguments, "frames");
    if (frames == nullptr || !frames->is_array()) return core::fail("frames must be an array");
    const json* timeline = core::json::member(arguments, "timeline");
    if (timeline == nullptr || !timeline->is_array()) return core::fail("timeline must be an array");
    if (frames->size() > kVideoMaxFrames || timeline->size() > kVideoMaxTimelineNodes)
        return core::fail("video timeline exceeds the node budget");
    const json* audio_track = core::json::member(arguments, "audio_track");
    if (audio_track == nullptr) return core::fail("audio_track is required");
    return json{{"schema_version", 1},
                {"capability", "video.timeline"},
                {"artifact_id", artifact_id},
                {"task_graph", {{"frames", *frames}, {"audio_track", *audio_track}, {"timeline", *timeline}}},
                {"budget", {{"max_frames", kVideoMaxFrames}, {"max_timeline_nodes", kVideoMaxTimelineNodes}}}};
}

// A call's result, or its refusal with null output.
ToolOutput media_output(core::Result<json> result) {
    if (!result) return media_failure(result.error().message());
    return ToolOutput::ok(std::move(*result));
}

}  // namespace media_detail

core::Result<std::string> parse_artifact_id(const json& arguments) {
    const json* value = core::json::member(arguments, "artifact_id");
    if (value == nullptr || !value->is_string()) return core::fail(std::string(kArtifactIdRequiredText));
    auto id = core::parse_uuid(value->get_ref<const std::string&>());
    if (!id) return core::fail(std::string(kArtifactIdNotUuidText));
    return *id;
}

core::Result<json> parse_time_range_ms(const json& element) {
    auto start = media_detail::as_unsigned_integer(core::json::member(element, "start_ms"));
    if (!start) return core::fail(std::string(kStartMsRequiredText));
    auto end = media_detail::as_unsigned_integer(core::json::member(element, "end_ms"));
    if (!end) return core::fail(std::string(kEndMsRequiredText));
    if (*end < *start) return core::fail(std::string(kEndBeforeStartText));
    return json{{"start", *start}, {"end", *end}};
}

core::Result<std::optional<float>> parse_confidence(const json* value) {
    if (value == nullptr) return std::optional<float>();
    if (!value->is_number()) return core::fail(std::string(kConfidenceNotNumberText));
    // The range is tested on the single-precision value the item keeps: 1.00000005 rounds to 1.
    const float confidence = *core::json::from_value<float>(*value);
    if (!(confidence >= 0.0f && confidence <= 1.0f)) return core::fail(std::string(kConfidenceRangeText));
    return std::optional<float>(confidence);
}

ToolOutput media_failure(std::string message) {
    return ToolOutput::failure_without_output(std::move(message));
}

json evidence_result(std::string_view capability, std::string_view artifact_id, json items) {
    return json{{"schema_version", 1},
                {"capability", capability},
                {"artifact_id", artifact_id},
                {"evidence", std::move(items)}};
}

ToolPtr make_media_asr_tool() {
    return media_detail::make_evidence_list_tool(media_detail::kAsr);
}
ToolPtr make_media_audio_event_tool() {
    return media_detail::make_evidence_list_tool(media_detail::kAudioEvent);
}
ToolPtr make_media_ocr_tool() {
    return media_detail::make_evidence_list_tool(media_detail::kOcr);
}
ToolPtr make_media_image_detect_tool() {
    return media_detail::make_evidence_list_tool(media_detail::kDetect);
}
ToolPtr make_media_image_layout_tool() {
    return media_detail::make_evidence_list_tool(media_detail::kLayout);
}

ToolPtr make_media_image_describe_tool() {
    return make_tool(
        {"media.image_describe", "Normalize an image description as untrusted evidence", RiskLevel::ReadOnly,
         json{{"type", "object"},
              {"required", json::array({"artifact_id", "description"})},
              {"properties",
               {{"artifact_id", {{"type", "string"}}},
                {"description", {{"type", "string"}}},
                {"confidence", {{"type", "number"}}}}}}},
        [](const json& arguments, const ToolContext&) {
            return media_detail::media_output(media_detail::describe(arguments));
        });
}

ToolPtr make_media_video_timeline_tool() {
    return make_tool(
        {"media.video_timeline", "Validate a bounded video frame/audio/timeline task graph", RiskLevel::ReadOnly,
         json{{"type", "object"},
              {"required", json::array({"artifact_id", "frames", "audio_track", "timeline"})},
              {"properties",
               {{"artifact_id", {{"type", "string"}}},
                {"frames", {{"type", "array"}, {"maxItems", kVideoMaxFrames}}},
                {"audio_track", {{"type", "object"}}},
                {"timeline", {{"type", "array"}, {"maxItems", kVideoMaxTimelineNodes}}}}}}},
        [](const json& arguments, const ToolContext&) {
            return media_detail::media_output(media_detail::task_graph(arguments));
        });
}

void register_media_tools(ToolRegistry& registry) {
    registry.register_tool(make_media_asr_tool());
    registry.register_tool(make_media_audio_event_tool());
    registry.register_tool(make_media_ocr_tool());
    registry.register_tool(make_media_image_describe_tool());
    registry.register_tool(make_media_image_detect_tool());
    registry.register_tool(make_media_image_layout_tool());
    registry.register_tool(make_media_video_timeline_tool());
}

}  // namespace kestrune::tools
