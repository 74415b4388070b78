// The media of a message list: the MIME type of each part, the first one, and the media that a
// capability collects for a specialist, with their message and part positions.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "agent/media_parts.hpp"

namespace kestrune::agent {
namespace {

namespace part = provider::part;
using provider::MessageRole;
using provider::ModelMessage;

part::ArtifactRef mp_artifact(const std::string& id, std::optional<std::string> mime) {
    return part::ArtifactRef{id, std::move(mime), std::string("file.bin")};
}

TEST(MediaPartsTest, OnlyInlineMediaAndArtifactsDeclareAType) {
    struct Case {
        provider::ContentPart part;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {part::ImageBase64{"image/png", "iVBO"}, "image/png"},
        {part::AudioBase64{"audio/wav", "UklG"}, "audio/wav"},
        {mp_artifact("a1", "video/mp4"), "video/mp4"},
        {mp_artifact("a2", std::nullopt), std::nullopt},
        {part::ImageUrl{"https://example.com/a.png", "high"}, std::nullopt},
        // A link keeps its type to itself, even when it gives one.
        {part::AudioUrl{"https://example.com/a.mp3", "audio/mpeg"}, std::nullopt},
        {part::Text{"image/png"}, std::nullopt},
        {part::Reasoning{"r", std::nullopt}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(content_part_mime_type(c.part), c.expected) << provider::content_part_tag(c.part);
    }
}

TEST(MediaPartsTest, TheFirstTypeSkipsPartsWithoutOne) {
    const std::vector<ModelMessage> messages = {
        {MessageRole::User, {part::Text{"look"}, part::ImageUrl{"https://example.com/a.png", std::nullopt}}},
        {MessageRole::User, {part::ImageBase64{"image/jpeg", "/9j/"}, part::AudioBase64{"audio/wav", "UklG"}}},
        {MessageRole::User, {part::ImageBase64{"image/jpeg", "/9j/"}}},
    };
    EXPECT_EQ(first_media_mime_type(messages), "image/jpeg");
    EXPECT_EQ(media_mime_types(messages), (std::vector<std::string>{"image/jpeg", "audio/wav", "image/jpeg"}));
    const std::vector<ModelMessage> text_only = {{MessageRole::User, {part::Text{"hi"}}}};
    EXPECT_EQ(first_media_mime_type(text_only), std::nullopt);
    EXPECT_TRUE(media_mime_types(text_only).empty());
    EXPECT_EQ(first_media_mime_type({}), std::nullopt);
}

TEST(MediaPartsTest, EachCapabilityCollectsItsOwnMedia) {
    const std::vector<ModelMessage> messages = {
        {MessageRole::User,
         {part::Text{"hi"}, part::ImageUrl{"https://example.com/a.png", std::nullopt},
          part::ImageBase64{"image/png", "iVBO"}}},
        {MessageRole::User,
         {part::AudioUrl{"https://example.com/a.mp3", "audio/mpeg"}, part::AudioBase64{"audio/wav", "UklG"},
          mp_artifact("untyped", std::nullopt), mp_artifact("capital", "Image/png"), mp_artifact("jpeg", "image/jpeg"),
          mp_artifact("ogg", "audio/ogg"), mp_artifact("movie", "video/mp4"),
          part::ToolCall{"call_1", "media.ocr", {}}}},
        {MessageRole::User, {part::AudioUrl{"https://example.com/b.mp3", std::nullopt}}},
    };
    const std::vector<MediaInput> vision = {
        {"image_url", "https://example.com/a.png", std::nullopt, 0, 1},
        {"image", "iVBO", "image/png", 0, 2},
        {"artifact_ref", "untyped", std::nullopt, 1, 2},
        {"artifact_ref", "jpeg", "image/jpeg", 1, 4},
    };
    const std::vector<MediaInput> audio = {
        {"audio_url", "https://example.com/a.mp3", "audio/mpeg", 1, 0},
        {"audio", "UklG", "audio/wav", 1, 1},
        {"artifact_ref", "ogg", "audio/ogg", 1, 5},
        {"audio_url", "https://example.com/b.mp3", std::nullopt, 2, 0},
    };
    const std::vector<MediaInput> video = {{"artifact_ref", "movie", "video/mp4", 1, 6}};
    struct Case {
        const char* capability;
        const std::vector<MediaInput>* expected;
    };
    const std::vector<MediaInput> none;
    for (const auto& c : std::vector<Case>{{"vision.input", &vision},
                                           {"vision.ocr", &vision},
                                           {"vision.detect", &vision},
                                           {"vision.layout", &vision},
                                           {"audio.input", &audio},
                                           {"audio.asr", &audio},
                                           {"audio.event", &audio},
                                           {"video.timeline", &video},
                                           {"vision.describe", &none},
                                           {"text.generate", &none},
                                           {"Vision.OCR", &none},
                                           {"", &none}}) {
        EXPECT_EQ(collect_capability_media(messages, c.capability), *c.expected) << c.capability;
    }
}

TEST(MediaPartsTest, InputsRecordTheirMessageAndPartPositions) {
    const std::vector<ModelMessage> messages = {
        {MessageRole::User, {part::ImageBase64{"image/png", "AAAA"}}},
        {MessageRole::Assistant, {part::ImageBase64{"image/gif", "BBBB"}}},
    };
    const std::vector<MediaInput> expected = {{"image", "AAAA", "image/png", 0, 0}, {"image", "BBBB", "image/gif", 1, 0}};
    EXPECT_EQ(collect_capability_media(messages, "vision.ocr"), expected);
}

}  // namespace
}  // namespace kestrune::agent
