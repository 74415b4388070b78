#include "local_models/installed.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>

#include "core/digest.hpp"
#include "core/record_impl.hpp"
#include "local_models/catalog.hpp"
#include "local_models/manager.hpp"
#include "local_models/memory_fit.hpp"
#include "local_models/tree.hpp"

namespace kestrune::local_models {
namespace installed_detail {
namespace fs = std::filesystem;

template <class T>
core::Result<std::optional<T>> read_record_file(const fs::path& path) {
    auto text = TRY(read_optional_file(path));
    if (!text) return std::optional<T>();
    auto decoded = core::json::from_text<T>(*text);
    if (!decoded) return core::fail(decoded.error().message());
    return std::optional<T>(std::move(*decoded));
}

core::Result<StoredParameters> read_stored_parameters(const fs::path& root) {
    auto stored = TRY(read_record_file<StoredParameters>(parameters_path(root)));
    return stored ? std::move(*stored) : StoredParameters{};
}

void refresh(InstalledModel& model) {
    struct stat st {};
    if (::stat(model.file_path.c_str(), &st) != 0) {
        model.status = InstalledModelStatus::missing;
        return;
    }
    model.file_size_bytes = static_cast<uint64_t>(st.st_size);
    if (!model.sha256) {
        model.status = InstalledModelStatus::verified;
        return;
    }
    const auto digest = core::sha256_file_hex(model.file_path);
    model.status = digest && *digest == *model.sha256 ? InstalledModelStatus::verified : InstalledModelStatus::corrupt;
}

}  // namespace installed_detail

core::Result<std::vector<InstalledModel>> load_installed_models(LocalModelManager& manager) {
    const std::filesystem::path root = manager.root();
    auto manifest = TRY(installed_detail::read_record_file<std::vector<InstalledModel>>(manifest_path(root)));
    // Stored parameters are read even without a manifest: a broken file is reported either way.
    const StoredParameters stored = TRY(installed_detail::read_stored_parameters(root));
    if (!manifest) return std::vector<InstalledModel>{};
    for (auto& model : *manifest) {
        if (auto it = stored.find(model.model_id); it != stored.end()) model.parameters = it->second;
        installed_detail::refresh(model);
    }
    return std::move(*manifest);
}

core::Result<ModelParameters> resolve_launch_config(LocalModelManager& manager, std::string_view model_id) {
    const StoredParameters stored = TRY(installed_detail::read_stored_parameters(manager.root()));
    if (auto it = stored.find(std::string(model_id)); it != stored.end()) return it->second;
    const auto installed = TRY(load_installed_models(manager));
    for (const auto& model : installed)
        if (model.model_id == model_id) return model.parameters;
    if (auto entry = find_catalog_model(manager.hub_base_url(), model_id))
        return default_parameters_for_model(model_id, entry->quantizations.front().name);
    return default_model_parameters();
}

core::Result<MemoryEstimate> set_model_parameters(LocalModelManager& manager, std::string_view model_id,
                                                  const ModelParameters& parameters) {
    {
        const auto use = TRY(manager.root_use.enter());
        std::lock_guard lock(manager.parameters_mutex);
        const std::filesystem::path root = manager.root();
        const std::filesystem::path path = parameters_path(root);
        StoredParameters stored = TRY(installed_detail::read_stored_parameters(root));
        stored.insert_or_assign(std::string(model_id), parameters);
        std::error_code ec;
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec) return core::fail(file_error_text(ec));
        TRY(write_json_atomic(path, stored));
    }
    return estimate_model_memory(manager, model_id, parameters);
}

}  // namespace kestrune::local_models
