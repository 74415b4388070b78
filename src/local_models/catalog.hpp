// The built-in catalogue of four recommended GGUF models, the lookup by id, and the launch
// parameters that follow from it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/record.hpp"
#include "local_models/records.hpp"

namespace kestrune::local_models {

struct CatalogQuantization {
    std::string name;
    std::string file_name;
    uint64_t size_bytes = 0;
    std::string download_url;
    // Expected digest; none of the built-in entries carries one.
    std::optional<std::string> sha256;
};
KESTRUNE_RECORD(CatalogQuantization)

struct CatalogModel {
    std::string id;
    std::string name;
    std::string source;
    // Owner/name on the hub.
    std::string repo;
    std::string architecture;
    std::string parameter_count;
    std::string license;
    uint32_t context_tokens = 0;
    std::vector<std::string> capabilities;
    bool gated = false;
    uint64_t compatible_min_memory_bytes = 0;
    // Exactly one in every entry.
    std::vector<CatalogQuantization> quantizations;
};
KESTRUNE_RECORD(CatalogModel)

// The hub whose files the catalogue links to and whose listing is searched.
inline constexpr std::string_view kDefaultHubUrl = "https://huggingface.co";
// Names another hub (a loopback fake one in tests); read once at start-up.
inline constexpr std::string_view kHubUrlVariable = "KESTRUNE_HUB_URL";

// The hub's address from the environment (trailing slashes dropped), else the default.
std::string hub_base_url_from_environment();

// The four entries, built afresh, with download addresses on `hub_base_url`.
std::vector<CatalogModel> builtin_model_catalog(std::string_view hub_base_url);

// The first entry whose id equals `model_id` byte for byte.
std::optional<CatalogModel> find_catalog_model(std::string_view hub_base_url, std::string_view model_id);

// "Q4_K_M", 8192 tokens, "f16", no vision, no multi-token prediction, no chat template.
ModelParameters default_model_parameters();
// The defaults with `quantization`, and the catalogue entry's context size when `model_id` is one.
ModelParameters default_parameters_for_model(std::string_view model_id, std::string_view quantization);

}  // namespace kestrune::local_models
