// Media worker answers read into evidence items: how the JSON is found in the answer, how each
// element is checked, and the one fallback item every refusal ends in. Ids come from a sequential
// generator so the items compare whole.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "agent/perception/media_worker_output.hpp"
#include "core/record.hpp"
#include "core/uuid.hpp"

namespace kestrune::agent::worker_output_test {
namespace {

using nlohmann::json;

constexpr const char* kArtifact = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
constexpr const char* kOtherArtifact = "0190ffff-0000-7000-8000-000000000042";
constexpr const char* kFirstId = "00000000-0000-7000-8000-000000000001";

std::vector<EvidenceItem> parse(std::string_view capability, std::string_view output,
                                std::optional<std::string> artifact = std::string(kArtifact)) {
    core::SequentialIds ids;
    return parse_media_worker_output(capability, output, artifact, ids);
}

// The reason of the fallback item, or "" when the answer was accepted.
std::string rejection(const std::vector<EvidenceItem>& items) {
    const std::string lead(kWorkerOutputRejectedLead);
    if (items.size() != 1 || !items[0].uncertainty || !items[0].uncertainty->starts_with(lead)) return "";
    return items[0].uncertainty->substr(lead.size());
}

std::string item_text(const EvidenceItem& item) { return core::json::to_text(item); }

TEST(MediaWorkerOutput, FindsTheJsonInTheAnswer) {
    const std::string object = R"({"summary": "s", "evidence": [{"content": "EXIT"}]})";
    struct Case {
        std::string what;
        std::string output;
        std::string reason;  // "" when the answer reads
    };
    const std::vector<Case> cases{
        {"bare object", object, ""},
        {"json fence", "```json\n" + object + "\n```", ""},
        {"plain fence", "```\n" + object + "\n```", ""},
        {"fence and white space around", " \n```json " + object + "```\n\t", ""},
        {"upper-case fence read through the bracket span", "```JSON\n" + object + "\n```", ""},
        {"prose around the object", "Here is what I saw: " + object + " Hope that helps.", ""},
        {"bare array", R"([{"content": "EXIT"}])", ""},
        {"prose around an array", R"(Found: [{"content": "EXIT"}] (one item))", ""},
        {"no bracket", "I could not read the image.", "media worker did not return JSON"},
        {"empty answer", "", "media worker did not return JSON"},
        {"an empty fence", "``````", "media worker did not return JSON"},
        {"closing bracket only before the opening one", "} oops { \"evidence\": [",
         "media worker returned incomplete JSON"},
        {"only an opening bracket", "[", "media worker returned incomplete JSON"},
        {"span not JSON", "see {this} here", "invalid structured media JSON: "},
        {"two objects", object + " and " + object, "invalid structured media JSON: "},
        {"object without evidence", R"({"summary": "a door", "description": "red"})",
         "structured media output requires an evidence array"},
        {"evidence not a list", R"({"evidence": {"content": "EXIT"}})", "evidence must be an array"},
        {"evidence null", R"({"evidence": null})", "evidence must be an array"},
        {"a number", "42", "structured media output must be an object or array"},
        {"a string", R"("[{}]")", "structured media output must be an object or array"},
        {"empty evidence", R"({"evidence": []})", "structured media output must contain evidence"},
        {"empty array", "[]", "structured media output must contain evidence"},
        {"nested past the reader's depth", std::string(2000, '[') + std::string(2000, ']'),
         "invalid structured media JSON: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto items = parse("vision.input", c.output);
        ASSERT_FALSE(items.empty());
        if (c.reason.empty()) {
            ASSERT_EQ(items.size(), 1u) << item_text(items[0]);
            EXPECT_EQ(items[0].content, "EXIT");
            EXPECT_FALSE(items[0].uncertainty.has_value());
        } else {
            const std::string reason = rejection(items);
            if (c.reason.ends_with(": ")) {
                EXPECT_TRUE(reason.starts_with(c.reason)) << reason;
                EXPECT_GT(reason.size(), c.reason.size()) << "the reader's own text follows";
            } else {
                EXPECT_EQ(reason, c.reason);
            }
        }
    }
}

TEST(MediaWorkerOutput, TheFallbackKeepsTheRawAnswerAndSaysWhy) {
    struct Case {
        std::string capability;
        std::optional<std::string> artifact;
        EvidenceKind kind;
    };
    const std::vector<Case> cases{
        {"audio.input", std::string(kArtifact), EvidenceKind::Transcript},
        {"vision.input", std::nullopt, EvidenceKind::Description},
        {"video.timeline", std::string(kArtifact), EvidenceKind::Review},
        {"audio.asr", std::nullopt, EvidenceKind::Review},
    };
    const std::string answer = "  Sorry, no JSON today.\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.capability);
        auto items = parse(c.capability, answer, c.artifact);
        ASSERT_EQ(items.size(), 1u);
        EvidenceItem expected;
        expected.id = kFirstId;
        expected.kind = c.kind;
        expected.content = answer;
        expected.artifact_id = c.artifact;
        expected.uncertainty = "worker perception is untrusted; structured output rejected: media worker did not "
                               "return JSON";
        expected.untrusted = true;
        EXPECT_EQ(item_text(items[0]), item_text(expected));
    }
}

TEST(MediaWorkerOutput, ElementsAreCheckedInOrder) {
    struct Case {
        std::string element;
        std::string reason;  // "" when the element reads
    };
    const std::vector<Case> cases{
        {R"("EXIT")", "each evidence item requires non-empty content"},
        {R"(null)", "each evidence item requires non-empty content"},
        // Kind before content.
        {R"({"kind": "chart", "content": ""})", "unsupported evidence kind chart"},
        {R"({"kind": "Chart!", "content": "x"})", "unsupported evidence kind Chart!"},
        {R"({"kind": "ＯＣＲ", "content": "x"})", "unsupported evidence kind ＯＣＲ"},
        {R"({"kind": "", "content": "x"})", "unsupported evidence kind "},
        // Content: the first present of content, text, label.
        {R"({"content": "", "text": "EXIT"})", "each evidence item requires non-empty content"},
        {R"({"content": " \u00a0\u2003", "label": "EXIT"})", "each evidence item requires non-empty content"},
        {R"({"content": 5})", "each evidence item requires non-empty content"},
        {R"({"text": null, "label": "door"})", "each evidence item requires non-empty content"},
        {R"({"kind": "ocr"})", "each evidence item requires non-empty content"},
        {R"({"label": "door"})", ""},
        // Confidence.
        {R"({"content": "x", "confidence": 1})", ""},
        {R"({"content": "x", "confidence": 0})", ""},
        {R"({"content": "x", "confidence": 1.5})", "evidence confidence must be between 0 and 1"},
        {R"({"content": "x", "confidence": -0.5})", "evidence confidence must be between 0 and 1"},
        {R"({"content": "x", "confidence": 1e300})", "evidence confidence must be between 0 and 1"},
        {R"({"content": "x", "confidence": null})", "evidence confidence must be a number"},
        {R"({"content": "x", "confidence": "high"})", "evidence confidence must be a number"},
        // Artifact, then region, then time.
        {R"({"content": "x", "artifact_id": "img-1", "region": null})", "evidence artifact_id must be a UUID"},
        {R"({"content": "x", "region": null})", "evidence region requires x"},
        {R"({"content": "x", "region": [0, 0, 1, 1]})", "evidence region requires x"},
        {R"({"content": "x", "region": {"x": 0, "width": 1, "height": 1}})", "evidence region requires y"},
        {R"({"content": "x", "region": {"x": 0, "y": 0, "width": "1", "height": 1}})",
         "evidence region requires width"},
        {R"({"content": "x", "region": {"x": 9, "y": 0, "width": 1}})", "evidence region requires height"},
        {R"({"content": "x", "region": {"x": 0, "y": 0, "width": 1.2, "height": 1, "coordinate_space": "pixels"}})",
         "evidence region values must be normalized between 0 and 1"},
        {R"({"content": "x", "region": {"x": -0.1, "y": 0, "width": 1, "height": 1}, "time_range": 1})",
         "evidence region values must be normalized between 0 and 1"},
        {R"({"content": "x", "time_range": {"start_ms": 100, "end_ms": 50}})",
         "evidence time range end must be >= start"},
        {R"({"content": "x", "time_range_ms": 5})", "evidence time range requires start"},
        {R"({"content": "x", "time_range_ms": null})", "evidence time range requires start"},
        {R"({"content": "x", "time_range_ms": {"end": 5}})", "evidence time range requires start"},
        {R"({"content": "x", "time_range_ms": {"start": 1.5, "end": 5}})", "evidence time range requires start"},
        {R"({"content": "x", "time_range_ms": {"start": -1, "end": 5}})", "evidence time range requires start"},
        {R"({"content": "x", "time_range_ms": {"start": null, "start_ms": 1, "end": 5}})",
         "evidence time range requires start"},
        {R"({"content": "x", "time_range_ms": {"start": 1}})", "evidence time range requires end"},
        {R"({"content": "x", "time_range_ms": {"start": 1, "end": 2.0}})", "evidence time range requires end"},
        {R"({"content": "x", "time_range_ms": {"start": 5, "end": 5}})", ""},
        // Ids.
        {R"({"content": "x", "id": "item-1", "source_agent_id": "agent-1"})", "evidence id must be a UUID"},
        {R"({"content": "x", "source_agent_id": "agent-1"})", "source_agent_id must be a UUID"},
        {R"({"content": "x", "id": 7, "source_agent_id": 7, "artifact_id": 7})", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.element);
        auto items = parse("vision.input", R"({"evidence": [)" + c.element + "]}");
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(rejection(items), c.reason) << item_text(items[0]);
    }
}

TEST(MediaWorkerOutput, OneBadElementRejectsTheWholeAnswer) {
    const std::string answer = R"({"evidence": [{"content": "a"}, {"content": "b"}, {"content": "c", "kind": "map"}]})";
    auto items = parse("audio.input", answer);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(rejection(items), "unsupported evidence kind map");
    EXPECT_EQ(items[0].content, answer);
    EXPECT_EQ(items[0].kind, EvidenceKind::Transcript);
}

TEST(MediaWorkerOutput, KindsFromTheirAliasesOrTheCapability) {
    const std::vector<std::pair<std::string, EvidenceKind>> aliases{
        {"describe", EvidenceKind::Description}, {"DESCRIPTION", EvidenceKind::Description},
        {"OCR", EvidenceKind::OcrText},          {"Text", EvidenceKind::OcrText},
        {"ocr_text", EvidenceKind::OcrText},     {"detect", EvidenceKind::Detection},
        {"Object", EvidenceKind::Detection},     {"detection", EvidenceKind::Detection},
        {"layout", EvidenceKind::Layout},        {"REGION", EvidenceKind::Layout},
        {"asr", EvidenceKind::Transcript},       {"Transcript", EvidenceKind::Transcript},
        {"event", EvidenceKind::AudioEvent},     {"Music", EvidenceKind::AudioEvent},
        {"emotion", EvidenceKind::AudioEvent},   {"AUDIO_EVENT", EvidenceKind::AudioEvent},
        {"Review", EvidenceKind::Review},
    };
    for (const auto& [alias, kind] : aliases) {
        SCOPED_TRACE(alias);
        auto items = parse("audio.input", R"([{"content": "x", "kind": ")" + alias + R"("}])");
        ASSERT_EQ(rejection(items), "");
        EXPECT_EQ(items[0].kind, kind);
    }
    const std::vector<std::pair<std::string, EvidenceKind>> defaults{
        {"vision.ocr", EvidenceKind::OcrText},       {"vision.detect", EvidenceKind::Detection},
        {"vision.layout", EvidenceKind::Layout},     {"audio.asr", EvidenceKind::Transcript},
        {"audio.input", EvidenceKind::Transcript},   {"audio.event", EvidenceKind::AudioEvent},
        {"review", EvidenceKind::Review},            {"audio.music", EvidenceKind::AudioEvent},
        {"audio", EvidenceKind::AudioEvent},         {"vision.input", EvidenceKind::Description},
        {"vision.describe", EvidenceKind::Description}, {"video.timeline", EvidenceKind::Description},
        {"Audio.input", EvidenceKind::Description},  {"", EvidenceKind::Description},
    };
    for (const auto& [capability, kind] : defaults) {
        SCOPED_TRACE(capability);
        EXPECT_EQ(default_evidence_kind(capability), kind);
        // A kind that is no string counts as none.
        auto items = parse(capability, R"([{"content": "x", "kind": 5}, {"content": "y"}])");
        ASSERT_EQ(items.size(), 2u);
        EXPECT_EQ(items[0].kind, kind);
        EXPECT_EQ(items[1].kind, kind);
    }
}

TEST(MediaWorkerOutput, ItemsCarryTheCheckedValuesInDeclarationOrder) {
    const std::string answer = R"({"evidence": [
        {"id": "{0190AAAA-0000-7000-8000-00000000000A}", "kind": "ocr", "content": " EXIT ", "confidence": 0.9,
         "artifact_id": "0190ffff000070008000000000000042", "uncertainty": "glare",
         "region": {"x": 0.1, "y": 0, "width": 1, "height": 0.5},
         "time_range": {"start_ms": 5, "end": 9}, "source_agent_id": "0190bbbb-0000-7000-8000-00000000000b",
         "language": "en", "speaker": "A", "note": "ignored"},
        {"text": "door", "region": {"x": 0, "y": 0, "width": 1, "height": 1, "coordinate_space": "pixels"},
         "time_range_ms": {"start": 1, "end": 2}, "time_range": {"start": 9, "end": 1},
         "uncertainty": 5, "metadata": null, "speaker": "ignored beside metadata"},
        {"label": "bell", "artifact_id": null, "metadata": {"db": 70}}
    ]})";
    auto items = parse("audio.input", answer);
    ASSERT_EQ(items.size(), 3u) << rejection(items);
    EXPECT_EQ(item_text(items[0]),
              R"({"id":"0190aaaa-0000-7000-8000-00000000000a","kind":"ocr_text","content":" EXIT ",)"
              R"("source_agent_id":null,"artifact_id":"0190ffff-0000-7000-8000-000000000042",)"
              R"("confidence":0.8999999761581421,"uncertainty":"glare",)"
              R"("region":{"x":0.10000000149011612,"y":0.0,"width":1.0,"height":0.5,"coordinate_space":"normalized"},)"
              R"("time_range_ms":{"start":5,"end":9},"untrusted":true,"metadata":{"language":"en","speaker":"A"}})");
    // New ids come from the generator; the given coordinate space stays; "time_range_ms" wins over
    // "time_range"; a given null metadata is kept.
    EXPECT_EQ(item_text(items[1]),
              std::string(R"({"id":")") + kFirstId + R"(","kind":"transcript","content":"door",)" +
                  R"("source_agent_id":null,"artifact_id":")" + kArtifact + R"(","confidence":null,)" +
                  R"("uncertainty":null,"region":{"x":0.0,"y":0.0,"width":1.0,"height":1.0,)" +
                  R"("coordinate_space":"pixels"},"time_range_ms":{"start":1,"end":2},"untrusted":true,)" +
                  R"("metadata":null})");
    EXPECT_EQ(item_text(items[2]),
              R"({"id":"00000000-0000-7000-8000-000000000002","kind":"transcript","content":"bell",)"
              R"("source_agent_id":null,"artifact_id":")" + std::string(kArtifact) +
                  R"(","confidence":null,"uncertainty":null,"region":null,"time_range_ms":null,"untrusted":true,)"
                  R"("metadata":{"db":70}})");
    // Without a default artifact, an item without its own has none.
    auto bare = parse("vision.input", R"([{"content": "x"}, {"content": "y", "artifact_id": ")" +
                                          std::string(kOtherArtifact) + R"("}])",
                      std::nullopt);
    ASSERT_EQ(bare.size(), 2u);
    EXPECT_FALSE(bare[0].artifact_id.has_value());
    EXPECT_EQ(bare[1].artifact_id, kOtherArtifact);
    EXPECT_FALSE(bare[0].metadata.has_value());
    EXPECT_EQ(item_text(bare[0]).find("metadata"), std::string::npos);
}

TEST(MediaWorkerOutput, TheBudgetIsTestedBeforeAnyElement) {
    auto answer = [](std::size_t count, std::string_view element) {
        std::string out = "[";
        for (std::size_t i = 0; i < count; ++i) {
            if (i) out += ',';
            out += element;
        }
        return out + "]";
    };
    auto full = parse("vision.input", answer(10000, R"({"content":"x"})"));
    EXPECT_EQ(full.size(), 10000u);
    EXPECT_EQ(rejection(full), "");
    // Elements that would fail their own check are never looked at.
    EXPECT_EQ(rejection(parse("vision.input", answer(10001, "0"))),
              "structured media output exceeds the evidence item budget");
}

}  // namespace
}  // namespace kestrune::agent::worker_output_test
