// The media evidence tools as a model calls them: arguments written as JSON text (so 1.0 stays a
// float and -1 a signed integer, as the reader keeps them), results compared whole.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "core/json.hpp"
#include "tools/media_evidence.hpp"
#include "tools/tool.hpp"

namespace kestrune::tools {
namespace {

using nlohmann::json;

constexpr const char* kArtifact = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";

json parsed(std::string_view text) {
    auto value = core::json::parse(text);
    EXPECT_TRUE(value) << text;
    return value ? *value : json();
}

ToolOutput run(std::string_view tool, const json& arguments) {
    static const ToolRegistry registry = builtin_tool_registry();
    auto found = registry.get(tool);
    EXPECT_NE(found, nullptr) << tool;
    if (!found) return {};
    // The context is ignored: a call without workspace or ids answers the same.
    return found->execute(arguments, ToolContext{});
}

ToolOutput run_text(std::string_view tool, std::string_view arguments) { return run(tool, parsed(arguments)); }

void expect_refused(const ToolOutput& out, std::string_view error) {
    EXPECT_FALSE(out.success);
    EXPECT_TRUE(out.output->is_null()) << *out.output;
    EXPECT_EQ(out.error.value_or("<none>"), error);
}

TEST(MediaTools, RegisteredWithTheirIdentitiesBesideTheWorkspaceTools) {
    struct Identity {
        std::string name;
        std::string description;
        std::vector<std::string> required;
    };
    const std::vector<Identity> identities{
        {"media.asr", "Normalize ASR transcript segments with timestamps, speakers and confidence",
         {"artifact_id", "segments"}},
        {"media.audio_event", "Normalize timestamped sound, music and emotion events", {"artifact_id", "events"}},
        {"media.ocr", "Normalize OCR blocks with language, confidence, bounding box and reading order",
         {"artifact_id", "blocks"}},
        {"media.image_describe", "Normalize an image description as untrusted evidence",
         {"artifact_id", "description"}},
        {"media.image_detect", "Normalize detected image objects and regions", {"artifact_id", "detections"}},
        {"media.image_layout", "Normalize image layout regions and reading order", {"artifact_id", "regions"}},
        {"media.video_timeline", "Validate a bounded video frame/audio/timeline task graph",
         {"artifact_id", "frames", "audio_track", "timeline"}},
    };
    ToolRegistry media;
    register_media_tools(media);
    EXPECT_EQ(media.size(), identities.size());
    const ToolRegistry builtin = builtin_tool_registry();
    EXPECT_EQ(builtin.size(), 17u);
    for (const auto& identity : identities) {
        SCOPED_TRACE(identity.name);
        auto tool = builtin.get(identity.name);
        ASSERT_NE(tool, nullptr);
        EXPECT_EQ(tool->description(), identity.description);
        EXPECT_EQ(tool->risk_level(), RiskLevel::ReadOnly);
        const json schema = tool->input_schema();
        EXPECT_EQ(schema["type"], "object");
        EXPECT_EQ(schema["required"], json(identity.required));
        for (const auto& key : identity.required) EXPECT_TRUE(schema["properties"].contains(key)) << key;
    }
}

TEST(MediaTools, SchemasCarryTheAdvertisedLimits) {
    const ToolRegistry registry = builtin_tool_registry();
    EXPECT_EQ(registry.get("media.asr")->input_schema()["properties"].dump(),
              R"({"artifact_id":{"type":"string"},"language":{"type":"string"},)"
              R"("noise_flags":{"items":{"type":"string"},"type":"array"},"segments":{"maxItems":10000,"type":"array"}})");
    EXPECT_EQ(registry.get("media.audio_event")->input_schema()["properties"]["artifact_id"].dump(),
              R"({"maxLength":100,"type":"string"})");
    EXPECT_EQ(registry.get("media.image_describe")->input_schema()["properties"]["confidence"].dump(),
              R"({"type":"number"})");
    EXPECT_EQ(registry.get("media.video_timeline")->input_schema()["properties"].dump(),
              R"({"artifact_id":{"type":"string"},"audio_track":{"type":"object"},)"
              R"("frames":{"maxItems":1000,"type":"array"},"timeline":{"maxItems":2000,"type":"array"}})");
}

TEST(MediaTools, ArtifactIdsInEveryUuidFormComeBackLowerCaseHyphenated) {
    struct Case {
        std::string what;
        json arguments;
        std::string expected;  // the id, or the refusal
        bool ok;
    };
    const std::vector<Case> cases{
        {"hyphenated", {{"artifact_id", kArtifact}}, kArtifact, true},
        {"upper case", {{"artifact_id", "0190A1B2-C3D4-7E5F-8A9B-0C1D2E3F4A5B"}}, kArtifact, true},
        {"simple", {{"artifact_id", "0190a1b2c3d47e5f8a9b0c1d2e3f4a5b"}}, kArtifact, true},
        {"braced", {{"artifact_id", "{0190A1B2-C3D4-7E5F-8A9B-0C1D2E3F4A5B}"}}, kArtifact, true},
        {"urn", {{"artifact_id", "urn:uuid:0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b"}}, kArtifact, true},
        {"absent", json::object(), "artifact_id is required", false},
        {"a number", {{"artifact_id", 7}}, "artifact_id is required", false},
        {"null", {{"artifact_id", nullptr}}, "artifact_id is required", false},
        {"arguments an array", json::array({kArtifact}), "artifact_id is required", false},
        {"arguments a string", json(kArtifact), "artifact_id is required", false},
        {"not a uuid", {{"artifact_id", "photo.png"}}, "artifact_id must be a UUID", false},
        {"padded", {{"artifact_id", std::string(" ") + kArtifact}}, "artifact_id must be a UUID", false},
        {"empty", {{"artifact_id", ""}}, "artifact_id must be a UUID", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto id = parse_artifact_id(c.arguments);
        ASSERT_EQ(id.has_value(), c.ok);
        EXPECT_EQ(c.ok ? *id : id.error().message(), c.expected);
    }
    // Every tool answers with the normalised id.
    json describe = {{"artifact_id", "{0190A1B2-C3D4-7E5F-8A9B-0C1D2E3F4A5B}"}, {"description", "a cat"}};
    auto out = run("media.image_describe", describe);
    ASSERT_TRUE(out.success) << out.error.value_or("");
    EXPECT_EQ((*out.output)["artifact_id"], kArtifact);
    EXPECT_EQ((*out.output)["evidence"][0]["artifact_id"], kArtifact);
}

TEST(MediaTools, TimeRangesTakeUnsignedIntegersOnly) {
    struct Case {
        std::string element;
        std::string expected;  // the range's JSON, or the refusal
    };
    const std::vector<Case> cases{
        {R"({"start_ms": 5, "end_ms": 5})", R"({"end":5,"start":5})"},
        {R"({"start_ms": 0, "end_ms": 18446744073709551615})", R"({"end":18446744073709551615,"start":0})"},
        {R"({"start_ms": 1.0, "end_ms": 5})", "start_ms is required"},
        {R"({"start_ms": 1e3, "end_ms": 5000})", "start_ms is required"},
        {R"({"start_ms": -1, "end_ms": 5})", "start_ms is required"},
        {R"({"start_ms": 18446744073709551616, "end_ms": 5})", "start_ms is required"},
        {R"({"start_ms": "5", "end_ms": 5})", "start_ms is required"},
        {R"({"end_ms": 5})", "start_ms is required"},
        {R"({"start_ms": 5})", "end_ms is required"},
        {R"({"start_ms": 5, "end_ms": 5.5})", "end_ms is required"},
        {R"({"start_ms": 5, "end_ms": null})", "end_ms is required"},
        {R"({"start_ms": 6, "end_ms": 5})", "end_ms must be >= start_ms"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.element);
        auto range = parse_time_range_ms(parsed(c.element));
        EXPECT_EQ(range ? range->dump() : range.error().message(), c.expected);
    }
}

TEST(MediaTools, ConfidenceIsCheckedAndKeptInSinglePrecision) {
    struct Case {
        std::string value;     // JSON text, empty for an absent key
        std::string expected;  // the item's "confidence" as written, or the refusal
    };
    const std::vector<Case> cases{
        {"", "null"},
        {"0.9", "0.8999999761581421"},
        {"1", "1.0"},
        {"0", "0.0"},
        {"1.00000005", "1.0"},
        {"1.0000001", "confidence must be between 0 and 1"},
        {"-0.0000001", "confidence must be between 0 and 1"},
        {"1e300", "confidence must be between 0 and 1"},
        {"null", "confidence must be a number"},
        {"\"0.5\"", "confidence must be a number"},
        {"true", "confidence must be a number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        std::string segment = R"({"text": "hi", "start_ms": 0, "end_ms": 1)";
        segment += c.value.empty() ? "}" : ", \"confidence\": " + c.value + "}";
        auto out = run("media.asr", parsed(std::string(R"({"artifact_id": ")") + kArtifact +
                                          R"(", "segments": [)" + segment + "]}"));
        EXPECT_EQ(out.success ? (*out.output)["evidence"][0]["confidence"].dump() : out.error.value_or(""),
                  c.expected);
    }
}

TEST(MediaTools, EachToolBuildsItsItemsFromTheElements) {
    const std::string id = kArtifact;
    struct Case {
        std::string tool;
        std::string arguments;
        std::string capability;
        std::string evidence;  // the expected "evidence" array
    };
    const std::vector<Case> cases{
        {"media.asr",
         R"({"artifact_id": ")" + id + R"(", "language": "en", "noise_flags": ["wind"], "segments": [
              {"text": " hi ", "start_ms": 10, "end_ms": 20, "speaker": "A", "confidence": 0.5,
               "noise_flags": ["music"]},
              {"text": "there", "start_ms": 20, "end_ms": 30}]})",
         "audio.asr",
         R"([{"artifact_id":")" + id + R"(","confidence":0.5,"content":" hi ","kind":"transcript","language":"en",)"
         R"("region":null,"source_agent_id":null,"speaker":"A","time_range_ms":{"end":20,"start":10},)"
         R"("uncertainty":["music"],"untrusted":true},)"
         R"({"artifact_id":")" + id + R"(","confidence":null,"content":"there","kind":"transcript","language":"en",)"
         R"("region":null,"source_agent_id":null,"speaker":null,"time_range_ms":{"end":30,"start":20},)"
         R"("uncertainty":null,"untrusted":true}])"},
        {"media.audio_event",
         R"({"artifact_id": ")" + id + R"(", "events": [{"label": "applause", "start_ms": 0, "end_ms": 900,
              "intensity": "loud"}]})",
         "audio.event",
         R"([{"artifact_id":")" + id + R"(","confidence":null,"content":"applause",)"
         R"("details":{"end_ms":900,"intensity":"loud","label":"applause","start_ms":0},"kind":"audio_event",)"
         R"("time_range_ms":{"end":900,"start":0},"untrusted":true}])"},
        {"media.ocr",
         R"({"artifact_id": ")" + id + R"(", "blocks": [{"text": "EXIT", "bbox": [0, 0.25, 1, 0.5],
              "language": "en", "reading_order": 2, "confidence": 0.25}]})",
         "vision.ocr",
         R"([{"artifact_id":")" + id + R"(","confidence":0.25,"content":"EXIT","kind":"ocr_text","language":"en",)"
         R"("reading_order":2,"region":{"coordinate_space":"normalized","height":0.5,"width":1,"x":0,"y":0.25},)"
         R"("untrusted":true}])"},
        {"media.image_describe",
         R"({"artifact_id": ")" + id + R"(", "description": "A red door", "confidence": 1})", "vision.describe",
         R"([{"artifact_id":")" + id + R"(","confidence":1.0,"content":"A red door","kind":"description",)"
         R"("untrusted":true}])"},
        {"media.image_detect",
         R"({"artifact_id": ")" + id + R"(", "detections": [{"label": "door", "bbox": [0, 0, 1, 1.5]}]})",
         "vision.detect",
         R"([{"artifact_id":")" + id + R"(","confidence":null,"content":"door","kind":"detection",)"
         R"("region":{"coordinate_space":"normalized","height":1.5,"width":1,"x":0,"y":0},"untrusted":true}])"},
        {"media.image_layout",
         R"({"artifact_id": ")" + id + R"(", "regions": [{"bbox": [0, 0, 0.5, 0.5], "confidence": "high"},
              {"bbox": [0.5, 0, 0.5, 0.5], "label": "title", "reading_order": 1, "confidence": 7}]})",
         "vision.layout",
         R"([{"artifact_id":")" + id + R"(","confidence":"high","content":"region","kind":"layout",)"
         R"("reading_order":null,"region":{"coordinate_space":"normalized","height":0.5,"width":0.5,"x":0,"y":0},)"
         R"("untrusted":true},{"artifact_id":")" + id + R"(","confidence":7,"content":"title","kind":"layout",)"
         R"("reading_order":1,"region":{"coordinate_space":"normalized","height":0.5,"width":0.5,"x":0.5,"y":0},)"
         R"("untrusted":true}])"},
        {"media.asr", R"({"artifact_id": ")" + id + R"(", "segments": []})", "audio.asr", "[]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool + " " + c.arguments);
        auto out = run_text(c.tool, c.arguments);
        ASSERT_TRUE(out.success) << out.error.value_or("");
        EXPECT_FALSE(out.error.has_value());
        const json& result = *out.output;
        EXPECT_EQ(result["schema_version"], 1);
        EXPECT_EQ(result["capability"], c.capability);
        EXPECT_EQ(result["artifact_id"], kArtifact);
        EXPECT_EQ(result.size(), 4u) << result;
        EXPECT_EQ(result["evidence"].dump(), c.evidence);
    }
}

TEST(MediaTools, TheFirstFailingCheckEndsTheCall) {
    const std::string id = std::string(R"({"artifact_id": ")") + kArtifact + R"(", )";
    struct Case {
        std::string tool;
        std::string arguments;  // after the artifact id
        std::string error;
    };
    const std::vector<Case> cases{
        // The artifact id is checked before anything else.
        {"media.asr", R"("segments": 5, "artifact_id": "x"})", "artifact_id must be a UUID"},
        // List types.
        {"media.asr", R"("segments": {}})", "segments must be an array"},
        {"media.asr", R"("language": "en"})", "segments must be an array"},
        {"media.audio_event", R"("events": "x"})", "events must be an array"},
        {"media.ocr", R"("blocks": null})", "blocks must be an array"},
        {"media.image_detect", R"("detections": 1})", "detections must be an array"},
        {"media.image_layout", R"("regions": {}})", "regions must be an array"},
        // Element checks in their order; an element that is no object fails the first check.
        {"media.asr", R"("segments": [{"text": "   ", "start_ms": 0, "end_ms": 1}]})",
         "each ASR segment requires non-empty text"},
        {"media.asr", R"("segments": [{"text": "\u3000\n", "start_ms": 0, "end_ms": 1}]})",
         "each ASR segment requires non-empty text"},
        {"media.asr", R"("segments": ["hello"]})", "each ASR segment requires non-empty text"},
        {"media.asr", R"("segments": [{"text": 5}]})", "each ASR segment requires non-empty text"},
        {"media.asr", R"("segments": [{"text": "a", "start_ms": 1.0, "end_ms": 2, "confidence": null}]})",
         "start_ms is required"},
        {"media.asr", R"("segments": [{"text": "a", "start_ms": 1, "end_ms": 2, "confidence": null}]})",
         "confidence must be a number"},
        {"media.asr",
         R"("segments": [{"text": "a", "start_ms": 0, "end_ms": 1}, {"text": "b", "start_ms": 2, "end_ms": 1},
                         {"text": ""}]})",
         "end_ms must be >= start_ms"},
        {"media.audio_event", R"("events": [{"label": "", "start_ms": 0, "end_ms": 1}]})",
         "each audio event requires label"},
        {"media.audio_event", R"("events": [[]]})", "each audio event requires label"},
        {"media.audio_event", R"("events": [{"label": "bang", "end_ms": 1}]})", "start_ms is required"},
        {"media.audio_event", R"("events": [{"label": "bang", "start_ms": 0, "end_ms": 1, "confidence": 2}]})",
         "confidence must be between 0 and 1"},
        {"media.ocr", R"("blocks": [{"bbox": [0, 0, 1, 1]}]})", "each OCR block requires text"},
        {"media.ocr", R"("blocks": [7]})", "each OCR block requires text"},
        {"media.ocr", R"("blocks": [{"text": "a", "bbox": [0, 0, 1]}]})", "OCR bbox must contain [x,y,width,height]"},
        {"media.ocr", R"("blocks": [{"text": "a", "bbox": {"x": 0}}]})", "OCR bbox must contain [x,y,width,height]"},
        {"media.ocr", R"("blocks": [{"text": "a", "bbox": [0, 0, 1, 1.5]}]})",
         "OCR bbox values must be normalized between 0 and 1"},
        {"media.ocr", R"("blocks": [{"text": "a", "bbox": [0, -0.1, 1, 1]}]})",
         "OCR bbox values must be normalized between 0 and 1"},
        {"media.ocr", R"("blocks": [{"text": "a", "bbox": [0, "0", 1, 1]}]})",
         "OCR bbox values must be normalized between 0 and 1"},
        {"media.ocr", R"("blocks": [{"text": "a", "bbox": [0, 0, 1, 1], "confidence": "high"}]})",
         "confidence must be a number"},
        {"media.image_detect", R"("detections": [{"bbox": [0, 0, 1, 1]}]})", "each detection requires label"},
        {"media.image_detect", R"("detections": [{"label": "cat", "bbox": [0, 0]}]})",
         "detection bbox must contain [x,y,width,height]"},
        {"media.image_detect", R"("detections": [{"label": "cat", "bbox": ["a", 0, 9, 9], "confidence": -1}]})",
         "confidence must be between 0 and 1"},
        {"media.image_layout", R"("regions": [{"label": "title"}]})", "layout bbox must contain [x,y,width,height]"},
        {"media.image_layout", R"("regions": ["title"]})", "layout bbox must contain [x,y,width,height]"},
        {"media.image_describe", R"("description": "  "})", "description is required"},
        {"media.image_describe", R"("description": ["a cat"]})", "description is required"},
        {"media.image_describe", R"("confidence": 0.5})", "description is required"},
        {"media.image_describe", R"("description": "a cat", "confidence": null})", "confidence must be a number"},
        {"media.image_describe", R"("description": "a cat", "confidence": 1.0000001})",
         "confidence must be between 0 and 1"},
        // The video graph: frames, then the timeline, then the budget, then the audio track.
        {"media.video_timeline", R"("timeline": 1, "audio_track": {}})", "frames must be an array"},
        {"media.video_timeline", R"("frames": [], "audio_track": {}})", "timeline must be an array"},
        {"media.video_timeline", R"("frames": [], "timeline": []})", "audio_track is required"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool + " " + c.arguments);
        expect_refused(run_text(c.tool, id + c.arguments), c.error);
    }
}

TEST(MediaTools, BudgetsAreTestedOnTheLengthBeforeAnyElement) {
    auto with_list = [](std::string_view key, std::size_t count, const json& element) {
        json arguments = {{"artifact_id", kArtifact}, {std::string(key), json::array()}};
        for (std::size_t i = 0; i < count; ++i) arguments[std::string(key)].push_back(element);
        return arguments;
    };
    const json block = {{"text", "a"}, {"bbox", {0, 0, 1, 1}}};
    auto full = run("media.ocr", with_list("blocks", 10000, block));
    ASSERT_TRUE(full.success) << full.error.value_or("");
    EXPECT_EQ((*full.output)["evidence"].size(), 10000u);
    // Over the budget, even elements that would fail their own checks are never looked at.
    struct Case {
        std::string tool;
        std::string list;
        std::string error;
    };
    const std::vector<Case> cases{
        {"media.asr", "segments", "ASR result exceeds the evidence item budget"},
        {"media.audio_event", "events", "audio event result exceeds the evidence item budget"},
        {"media.ocr", "blocks", "OCR result exceeds the evidence item budget"},
        {"media.image_detect", "detections", "image detection result exceeds the evidence item budget"},
        {"media.image_layout", "regions", "image layout result exceeds the evidence item budget"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool);
        expect_refused(run(c.tool, with_list(c.list, 10001, json::object())), c.error);
    }

    // Video: 1000 frames and 2000 timeline nodes pass, one more of either fails, whatever follows.
    auto video = [](std::size_t frames, std::size_t nodes, bool with_audio) {
        json arguments = {{"artifact_id", kArtifact},
                          {"frames", json::array()},
                          {"timeline", json::array()}};
        for (std::size_t i = 0; i < frames; ++i) arguments["frames"].push_back(i);
        for (std::size_t i = 0; i < nodes; ++i) arguments["timeline"].push_back("node");
        if (with_audio) arguments["audio_track"] = nullptr;
        return arguments;
    };
    auto graph = run("media.video_timeline", video(1000, 2000, true));
    ASSERT_TRUE(graph.success) << graph.error.value_or("");
    EXPECT_EQ((*graph.output)["task_graph"]["frames"].size(), 1000u);
    EXPECT_TRUE((*graph.output)["task_graph"]["audio_track"].is_null());
    expect_refused(run("media.video_timeline", video(1001, 0, false)), "video timeline exceeds the node budget");
    expect_refused(run("media.video_timeline", video(0, 2001, false)), "video timeline exceeds the node budget");
}

TEST(MediaTools, VideoTimelineHandsTheGraphOnWithItsBudget) {
    auto out = run_text("media.video_timeline", std::string(R"({"artifact_id": ")") + kArtifact +
                                                    R"(", "frames": [{"at_ms": 0}], "audio_track": {"lang": "en"},
                                                        "timeline": [{"from": 0, "to": 1}], "extra": 1})");
    ASSERT_TRUE(out.success) << out.error.value_or("");
    EXPECT_EQ(out.output->dump(),
              std::string(R"({"artifact_id":")") + kArtifact +
                  R"(","budget":{"max_frames":1000,"max_timeline_nodes":2000},"capability":"video.timeline",)"
                  R"("schema_version":1,"task_graph":{"audio_track":{"lang":"en"},"frames":[{"at_ms":0}],)"
                  R"("timeline":[{"from":0,"to":1}]}})");
}

}  // namespace
}  // namespace kestrune::tools
