#include "agent/artifact_parts.hpp"

#include <array>

#include <fmt/format.h>

#include "core/ascii.hpp"
#include "core/base64.hpp"
#include "core/unicode.hpp"
#include "db/pool.hpp"
#include "db/repository/artifact.hpp"
#include "security/artifact_file.hpp"
#include "security/user_key.hpp"

namespace kestrune::agent {

namespace artifact_parts_detail {

constexpr std::array<std::string_view, 8> kTextApplicationTypes = {
    "application/json",       "application/xml",        "application/yaml", "application/x-yaml",
    "application/toml",       "application/javascript", "application/x-sh", "application/sql"};

provider::ContentPart render_text_artifact(std::string_view bytes, std::string_view name, std::string_view type,
                                           std::string_view id) {
    if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
    if (bytes.size() <= kInlineArtifactTextLimit) {
        return provider::part::Text{fmt::format("[attachment {} ({}) artifact:{}]\n", name, type, id) +
                                    core::unicode::repair_utf8(bytes)};
    }
    const std::size_t kept = core::unicode::truncate_bytes(bytes, kInlineArtifactTextLimit).size();
    return provider::part::Text{
        fmt::format("[attachment {} ({}) artifact:{} \xE2\x80\x94 truncated, first {} of {} bytes]\n", name, type, id,
                    kept, bytes.size()) +
        core::unicode::repair_utf8(bytes.substr(0, kept))};
}

core::Result<provider::ContentPart> render_artifact(const ArtifactRenderOptions& options,
                                                    const provider::part::ArtifactRef& ref) {
    if (!options.artifacts || !options.artifacts->pool) return core::fail(std::string(kArtifactNeedsRepository));
    auto content = TRY(db::read_artifact_content(*options.artifacts->pool, options.artifacts->artifact_dir,
                                                 ref.artifact_id));
    const std::string type = ref.mime_type ? *ref.mime_type : content.artifact.mime_type;
    const std::string name = ref.filename ? *ref.filename : std::string("attachment");
    const std::string& id = content.artifact.id;
    if (type.starts_with("image/")) {
        return provider::part::ImageBase64{type, core::base64_encode(content.bytes)};
    }
    if (type.starts_with("audio/")) {
        return provider::part::AudioBase64{type, core::base64_encode(content.bytes)};
    }
    if (is_text_like_mime(type) ||
        (type == "application/octet-stream" && security::decode_text_bytes(content.bytes).has_value())) {
        return render_text_artifact(content.bytes, name, type, id);
    }
    return provider::part::Text{fmt::format("[artifact:{} mime={}]", id, type)};
}

core::Result<security::FetchedMedia> fetch(const ArtifactRenderOptions& options, std::string_view url,
                                           const security::MediaPolicy& policy) {
    auto fetched = options.network ? security::fetch_remote_media(url, policy, *options.network)
                                   : security::fetch_remote_media(url, policy);
    if (!fetched) return core::fail(security::media_error_message(fetched.error()));
    return std::move(*fetched);
}

}  // namespace artifact_parts_detail

security::MediaPolicy image_url_policy() {
    return {{"image/"}, std::chrono::milliseconds(15000), 26214400};
}

security::MediaPolicy audio_url_policy() {
    return {{"audio/"}, std::chrono::milliseconds(15000), 104857600};
}

bool is_text_like_mime(std::string_view mime_type) {
    std::string_view essence = mime_type.substr(0, mime_type.find(';'));
    const std::string t = core::ascii_lower(core::unicode::trim_unicode(essence));
    if (t.starts_with("text/") || t.ends_with("+json") || t.ends_with("+xml")) return true;
    for (auto known : artifact_parts_detail::kTextApplicationTypes) {
        if (t == known) return true;
    }
    return false;
}

core::Result<std::vector<provider::ContentPart>> render_artifact_parts(const ArtifactRenderOptions& options,
                                                                       std::vector<provider::ContentPart> parts) {
    namespace d = artifact_parts_detail;
    std::vector<provider::ContentPart> out;
    out.reserve(parts.size());
    for (auto& part : parts) {
        if (auto* image = std::get_if<provider::part::ImageUrl>(&part)) {
            auto media = TRY(d::fetch(options, image->url, image_url_policy()));
            out.push_back(provider::part::ImageBase64{media.content_type, core::base64_encode(media.bytes)});
        } else if (auto* audio = std::get_if<provider::part::AudioUrl>(&part)) {
            auto media = TRY(d::fetch(options, audio->url, audio_url_policy()));
            out.push_back(provider::part::AudioBase64{media.content_type, core::base64_encode(media.bytes)});
        } else if (auto* ref = std::get_if<provider::part::ArtifactRef>(&part)) {
            out.push_back(TRY(d::render_artifact(options, *ref)));
        } else {
            out.push_back(std::move(part));
        }
    }
    return out;
}

std::vector<provider::ContentPart> render_history_parts(const ArtifactRenderOptions& options,
                                                        std::vector<provider::ContentPart> parts) {
    std::vector<provider::ContentPart> out;
    out.reserve(parts.size());
    for (auto& part : parts) {
        std::vector<provider::ContentPart> one;
        one.push_back(std::move(part));
        auto rendered = render_artifact_parts(options, std::move(one));
        if (rendered) {
            for (auto& p : *rendered) out.push_back(std::move(p));
        } else {
            out.push_back(provider::part::Text{
                fmt::format(fmt::runtime(kHistoryPartUnavailableText), rendered.error().message())});
        }
    }
    return out;
}

}  // namespace kestrune::agent
