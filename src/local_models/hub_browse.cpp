#include "local_models/hub_browse.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/record_impl.hpp"
#include "core/unicode.hpp"
#include "core/url.hpp"
#include "local_models/manager.hpp"
#include "local_models/transfer.hpp"
#include "security/artifact_file.hpp"

namespace kestrune::local_models {

KESTRUNE_RECORD_FIELDS(HubModel, repo_id, name, downloads, likes, gated, last_modified, tags, files, quantizations)

namespace hub_browse_detail {

constexpr size_t kMaxTags = 20;
constexpr size_t kMaxFiles = 40;

uint64_t count_of(const nlohmann::json& item, const char* key) {
    auto it = item.find(key);
    if (it == item.end() || !it->is_number_integer()) return 0;
    if (it->is_number_unsigned()) return it->get<uint64_t>();
    const int64_t value = it->get<int64_t>();
    return value > 0 ? static_cast<uint64_t>(value) : 0;
}

}  // namespace hub_browse_detail

std::vector<HubModel> parse_hub_listing(const nlohmann::json& listing) {
    using namespace hub_browse_detail;
    std::vector<HubModel> out;
    if (!listing.is_array()) return out;
    for (const auto& item : listing) {
        if (!item.is_object()) continue;
        auto id = item.find("id");
        if (id == item.end() || !id->is_string()) continue;
        HubModel model;
        model.repo_id = id->get<std::string>();
        const auto slash = model.repo_id.rfind('/');
        model.name = slash == std::string::npos ? model.repo_id : model.repo_id.substr(slash + 1);
        model.downloads = count_of(item, "downloads");
        model.likes = count_of(item, "likes");
        auto gated = item.find("gated");
        model.gated = gated != item.end() && gated->is_boolean() && gated->get<bool>();
        model.last_modified = core::json::string_member(item, "lastModified");
        if (auto tags = item.find("tags"); tags != item.end() && tags->is_array()) {
            for (const auto& tag : *tags) {
                if (model.tags.size() == kMaxTags) break;
                if (tag.is_string()) model.tags.push_back(tag.get<std::string>());
            }
        }
        if (auto siblings = item.find("siblings"); siblings != item.end() && siblings->is_array()) {
            for (const auto& sibling : *siblings) {
                if (model.files.size() == kMaxFiles) break;
                if (!sibling.is_object()) continue;
                auto file = sibling.find("rfilename");
                if (file != sibling.end() && file->is_string()) model.files.push_back(file->get<std::string>());
            }
        }
        for (const auto& file : model.files)
            if (security::lowercase_ascii(file).value_or("").ends_with(".gguf")) model.quantizations.push_back(file);
        out.push_back(std::move(model));
    }
    return out;
}

std::string hub_listing_url(std::string_view hub_base_url, const std::optional<std::string>& query,
                            std::optional<uint32_t> limit) {
    const uint32_t effective = std::clamp<uint32_t>(limit.value_or(20), 1, 50);
    std::string url =
        std::string(hub_base_url) + "/api/models?limit=" + std::to_string(effective) + "&sort=downloads&direction=-1";
    if (query && !core::unicode::is_blank(*query)) url += "&search=" + form_encode(*query);
    return url;
}

core::Result<std::vector<HubModel>> browse_hub_models(const LocalModelManager& manager,
                                                      const std::optional<std::string>& query,
                                                      std::optional<uint32_t> limit) {
    const core::http::Client client = job_client(manager, kHubUserAgent);
    core::http::Request request;
    request.url = hub_listing_url(manager.hub_base_url(), query, limit);
    auto response = client.request(request);
    if (!response) return std::unexpected(unanswered_error(response.error()));
    if (response->status() >= 400)
        return core::fail("the model hub answered with HTTP " + http_status_text(response->status()));
    const nlohmann::json listing = nlohmann::json::parse(response->body, nullptr, false);
    if (listing.is_discarded() || !listing.is_array()) return core::fail("the model hub's listing is not a JSON array");
    return parse_hub_listing(listing);
}

}  // namespace kestrune::local_models
