// Content parts that providers cannot take as they stand (stored artifact references, links to
// remote images and audio) rendered into parts that carry the content: inline Base64 media or
// text. Every other part passes through unchanged.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "provider/message.hpp"
#include "security/media_fetch.hpp"

namespace kestrune::db {
class Pool;
}

namespace kestrune::agent {

// The store of uploaded artifacts: rows in the pool, bytes under artifact_dir.
struct ArtifactRepository {
    std::shared_ptr<db::Pool> pool;
    std::filesystem::path artifact_dir;
};

struct ArtifactRenderOptions {
    // Absent: an artifact reference cannot be resolved.
    std::optional<ArtifactRepository> artifacts;
    // How remote media are reached; null means the system resolver and address rule.
    const security::MediaNetwork* network = nullptr;
};

inline constexpr std::string_view kArtifactNeedsRepository =
    "artifact reference cannot be resolved without an ArtifactRepository";
// At most this many bytes of a text artifact are put inline.
inline constexpr std::size_t kInlineArtifactTextLimit = 65536;

security::MediaPolicy image_url_policy();  // "image/", 15 s, 25 MiB
security::MediaPolicy audio_url_policy();  // "audio/", 15 s, 100 MiB

// True for text/*, *+json, *+xml and the listed application types (parameters cut off at the
// first ";", trimmed, ASCII lower-cased).
bool is_text_like_mime(std::string_view mime_type);

// Renders one part list in order; the first failure (no repository, an unreadable artifact, a
// refused or failed fetch) ends the call with its text and nothing rendered is kept.
core::Result<std::vector<provider::ContentPart>> render_artifact_parts(const ArtifactRenderOptions& options,
                                                                       std::vector<provider::ContentPart> parts);

// Renders an earlier message of the thread: a part that cannot be rendered any more (a refused
// address, an artifact deleted since) becomes a short text saying so, so one bad attachment never
// stops every later turn of its thread.
std::vector<provider::ContentPart> render_history_parts(const ArtifactRenderOptions& options,
                                                        std::vector<provider::ContentPart> parts);
inline constexpr std::string_view kHistoryPartUnavailableText = "[attachment not available: {}]";

}  // namespace kestrune::agent
