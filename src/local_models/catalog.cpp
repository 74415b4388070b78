#include "local_models/catalog.hpp"

#include <cstdlib>

#include "core/record_impl.hpp"

namespace kestrune::local_models {

KESTRUNE_RECORD_FIELDS(CatalogQuantization, name, file_name, size_bytes, download_url, sha256)
KESTRUNE_RECORD_FIELDS(CatalogModel, id, name, source, repo, architecture, parameter_count, license, context_tokens,
                       capabilities, gated, compatible_min_memory_bytes, quantizations)

namespace catalog_detail {

constexpr uint64_t kGiB = 1024ull * 1024 * 1024;

struct Entry {
    const char* id;
    const char* name;
    const char* repo;
    const char* architecture;
    const char* parameter_count;
    const char* license;
    std::vector<std::string> capabilities;
    uint32_t context_tokens;
    uint64_t min_memory;
    const char* quantization;
    const char* file_name;
    uint64_t size_bytes;
    // The repository the file is fetched from, when it is not the entry's own.
    const char* file_repo;
};

std::vector<Entry> entries() {
    return {
        {"qwen3-coder",
         "Qwen3 Coder 30B",
         "Qwen/Qwen3-Coder-30B-GGUF",
         "qwen2",
         "30B",
         "Apache-2.0",
         {"code", "tools"},
         131072,
         22 * kGiB,
         "Q4_K_M",
         "Qwen3-Coder-30B-Q4_K_M.gguf",
         18400000000ull,
         nullptr},
        // The distilled model's publisher ships no GGUF files: they come from a community conversion.
        {"deepseek-r1",
         "DeepSeek R1 14B",
         "deepseek-ai/DeepSeek-R1-Distill-Qwen-14B",
         "qwen2",
         "14B",
         "MIT",
         {"reasoning", "text"},
         32768,
         14 * kGiB,
         "Q5_K_M",
         "DeepSeek-R1-Distill-Qwen-14B-Q5_K_M.gguf",
         10200000000ull,
         "bartowski/DeepSeek-R1-Distill-Qwen-14B-GGUF"},
        {"phi-4",
         "Phi-4 Mini",
         "microsoft/Phi-4-mini-instruct",
         "phi3",
         "4B",
         "MIT",
         {"fast", "text"},
         16384,
         6 * kGiB,
         "Q4_K_M",
         "Phi-4-mini-instruct-Q4_K_M.gguf",
         3900000000ull,
         nullptr},
        {"tiny-mistral",
         "Tiny Mistral 248M",
         "M4-ai/TinyMistral-248M-v2-Instruct-GGUF",
         "mistral",
         "248M",
         "Apache-2.0",
         {"fast", "text"},
         4096,
         512ull * 1024 * 1024,
         "Q2_K",
         "TinyMistral-248M-v2-Instruct.Q2_K.gguf",
         105458816ull,
         nullptr},
    };
}

}  // namespace catalog_detail

std::string hub_base_url_from_environment() {
    const char* value = std::getenv(std::string(kHubUrlVariable).c_str());
    std::string url = value && *value ? value : std::string(kDefaultHubUrl);
    while (url.size() > 1 && url.back() == '/') url.pop_back();
    return url;
}

std::vector<CatalogModel> builtin_model_catalog(std::string_view hub_base_url) {
    std::vector<CatalogModel> out;
    for (auto& e : catalog_detail::entries()) {
        CatalogModel model;
        model.id = e.id;
        model.name = e.name;
        model.source = "Hugging Face";
        model.repo = e.repo;
        model.architecture = e.architecture;
        model.parameter_count = e.parameter_count;
        model.license = e.license;
        model.context_tokens = e.context_tokens;
        model.capabilities = std::move(e.capabilities);
        model.gated = false;
        model.compatible_min_memory_bytes = e.min_memory;
        CatalogQuantization quant;
        quant.name = e.quantization;
        quant.file_name = e.file_name;
        quant.size_bytes = e.size_bytes;
        quant.download_url =
            std::string(hub_base_url) + "/" + (e.file_repo ? e.file_repo : e.repo) + "/resolve/main/" + e.file_name;
        model.quantizations.push_back(std::move(quant));
        out.push_back(std::move(model));
    }
    return out;
}

std::optional<CatalogModel> find_catalog_model(std::string_view hub_base_url, std::string_view model_id) {
    for (auto& model : builtin_model_catalog(hub_base_url))
        if (model.id == model_id) return std::move(model);
    return std::nullopt;
}

ModelParameters default_model_parameters() {
    ModelParameters out;
    out.quantization = "Q4_K_M";
    out.context_tokens = 8192;
    out.kv_cache_type = "f16";
    return out;
}

ModelParameters default_parameters_for_model(std::string_view model_id, std::string_view quantization) {
    ModelParameters out = default_model_parameters();
    out.quantization = std::string(quantization);
    for (const auto& e : catalog_detail::entries()) {
        if (e.id == model_id) {
            out.context_tokens = e.context_tokens;
            break;
        }
    }
    return out;
}

}  // namespace kestrune::local_models
