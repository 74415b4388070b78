// The search of the public model hub's listing: one request to "/api/models" sorted by downloads,
// each listed repository turned into a HubModel with its first files and the GGUF files among
// them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/record.hpp"
#include "core/result.hpp"

namespace kestrune::local_models {

class LocalModelManager;

inline constexpr std::string_view kHubUserAgent = "Kestrune/0.1 model-browser";

struct HubModel {
    std::string repo_id;
    // The part of repo_id after its last "/".
    std::string name;
    uint64_t downloads = 0;
    uint64_t likes = 0;
    bool gated = false;
    std::optional<std::string> last_modified;
    // The first 20 tags.
    std::vector<std::string> tags;
    // The first 40 file names.
    std::vector<std::string> files;
    // Those of `files` ending in ".gguf" (letter case aside), in their order.
    std::vector<std::string> quantizations;
};
KESTRUNE_RECORD(HubModel)

// The listing's elements as HubModels: elements that are no object or have no string "id" are
// skipped, ill-typed members give their defaults.
std::vector<HubModel> parse_hub_listing(const nlohmann::json& listing);

// The address asked for: limit (absent 20, then clamped to 1..50), sort=downloads, direction=-1,
// and search with the query as given when it holds more than white space.
std::string hub_listing_url(std::string_view hub_base_url, const std::optional<std::string>& query,
                            std::optional<uint32_t> limit);

// Asks the hub; a failed request, a status from 400 or a body that is not a JSON array fails.
core::Result<std::vector<HubModel>> browse_hub_models(const LocalModelManager& manager,
                                                      const std::optional<std::string>& query,
                                                      std::optional<uint32_t> limit);

}  // namespace kestrune::local_models
