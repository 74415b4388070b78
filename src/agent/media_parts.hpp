// The media that a list of messages carries: the MIME type of a part, the MIME types of all
// parts, and the media a specialist must receive for a capability the answering model lacks.
// Pure functions over their arguments; they never change the messages and never fail.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/record.hpp"
#include "provider/message.hpp"

namespace kestrune::agent {

// One medium handed to a specialist.
struct MediaInput {
    // "image", "image_url", "audio", "audio_url" or "artifact_ref".
    std::string kind;
    // The Base64 data, the URL, or the artifact id.
    std::string value;
    std::optional<std::string> mime_type;
    uint64_t message_index = 0;
    uint64_t part_index = 0;

    bool operator==(const MediaInput&) const = default;
};
KESTRUNE_RECORD(MediaInput)

// The declared MIME type of an inline image or audio part, or of an artifact reference that has
// one; links ("image_url", "audio_url") and every other part have none.
std::optional<std::string> content_part_mime_type(const provider::ContentPart& part);

// The first MIME type that content_part_mime_type gives, messages and parts in order.
std::optional<std::string> first_media_mime_type(const std::vector<provider::ModelMessage>& messages);

// Every MIME type that content_part_mime_type gives, in message and part order, repeats kept.
std::vector<std::string> media_mime_types(const std::vector<provider::ModelMessage>& messages);

// The media a capability (by its dotted name) needs, in message and part order, at most one per
// part: images for the vision capabilities ("vision.input", "vision.ocr", "vision.detect",
// "vision.layout"), audio for the audio ones ("audio.input", "audio.asr", "audio.event") and
// video artifacts for "video.timeline". An artifact without a MIME type counts as an image. Any
// other capability collects nothing.
std::vector<MediaInput> collect_capability_media(const std::vector<provider::ModelMessage>& messages,
                                                 std::string_view capability);

}  // namespace kestrune::agent
