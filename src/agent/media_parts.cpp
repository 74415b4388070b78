#include "agent/media_parts.hpp"

#include <algorithm>
#include <array>

#include "core/record_impl.hpp"

namespace kestrune::agent {

KESTRUNE_RECORD_FIELDS(MediaInput, kind, value, mime_type, message_index, part_index)

namespace media_parts_detail {

enum class MediaFamily { None, Vision, Audio, Video };

MediaFamily media_family(std::string_view capability) {
    static constexpr std::array<std::string_view, 4> kVision{"vision.input", "vision.ocr", "vision.detect",
                                                             "vision.layout"};
    static constexpr std::array<std::string_view, 3> kAudio{"audio.input", "audio.asr", "audio.event"};
    if (std::ranges::find(kVision, capability) != kVision.end()) return MediaFamily::Vision;
    if (std::ranges::find(kAudio, capability) != kAudio.end()) return MediaFamily::Audio;
    if (capability == "video.timeline") return MediaFamily::Video;
    return MediaFamily::None;
}

// The kind and value of the input a part gives for a family, if it gives one.
std::optional<MediaInput> media_of(const provider::ContentPart& part, MediaFamily family) {
    using namespace provider::part;
    if (const auto* p = std::get_if<ImageBase64>(&part)) {
        if (family == MediaFamily::Vision) return MediaInput{"image", p->data, p->mime_type};
    } else if (const auto* p = std::get_if<ImageUrl>(&part)) {
        if (family == MediaFamily::Vision) return MediaInput{"image_url", p->url, std::nullopt};
    } else if (const auto* p = std::get_if<AudioBase64>(&part)) {
        if (family == MediaFamily::Audio) return MediaInput{"audio", p->data, p->mime_type};
    } else if (const auto* p = std::get_if<AudioUrl>(&part)) {
        if (family == MediaFamily::Audio) return MediaInput{"audio_url", p->url, p->mime_type};
    } else if (const auto* p = std::get_if<ArtifactRef>(&part)) {
        // Byte-exact prefixes: a type written "Image/png" is not an image here.
        const auto& type = p->mime_type;
        const bool wanted = (family == MediaFamily::Vision && (!type || type->starts_with("image/"))) ||
                            (family == MediaFamily::Audio && type && type->starts_with("audio/")) ||
                            (family == MediaFamily::Video && type && type->starts_with("video/"));
        if (wanted) return MediaInput{"artifact_ref", p->artifact_id, type};
    }
    return std::nullopt;
}

}  // namespace media_parts_detail

using namespace media_parts_detail;

std::optional<std::string> content_part_mime_type(const provider::ContentPart& part) {
    using namespace provider::part;
    if (const auto* p = std::get_if<ImageBase64>(&part)) return p->mime_type;
    if (const auto* p = std::get_if<AudioBase64>(&part)) return p->mime_type;
    if (const auto* p = std::get_if<ArtifactRef>(&part)) return p->mime_type;
    return std::nullopt;
}

std::optional<std::string> first_media_mime_type(const std::vector<provider::ModelMessage>& messages) {
    for (const auto& message : messages) {
        for (const auto& part : message.parts) {
            if (auto type = content_part_mime_type(part)) return type;
        }
    }
    return std::nullopt;
}

std::vector<std::string> media_mime_types(const std::vector<provider::ModelMessage>& messages) {
    std::vector<std::string> out;
    for (const auto& message : messages) {
        for (const auto& part : message.parts) {
            if (auto type = content_part_mime_type(part)) out.push_back(std::move(*type));
        }
    }
    return out;
}

std::vector<MediaInput> collect_capability_media(const std::vector<provider::ModelMessage>& messages,
                                                 std::string_view capability) {
    const MediaFamily family = media_family(capability);
    std::vector<MediaInput> out;
    if (family == MediaFamily::None) return out;
    for (std::size_t m = 0; m < messages.size(); ++m) {
        const auto& parts = messages[m].parts;
        for (std::size_t p = 0; p < parts.size(); ++p) {
            auto input = media_of(parts[p], family);
            if (!input) continue;
            input->message_index = m;
            input->part_index = p;
            out.push_back(std::move(*input));
        }
    }
    return out;
}

}  // namespace kestrune::agent
