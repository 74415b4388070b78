#include "local_models/model_files.hpp"

#include <algorithm>
#include <mutex>

#include "core/unicode.hpp"
#include "local_models/installed.hpp"
#include "local_models/manager.hpp"
#include "local_models/server.hpp"
#include "local_models/tree.hpp"

namespace kestrune::local_models {
namespace model_files_detail {

bool plain_file_name(std::string_view id) {
    return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
           id.find('\0') == std::string_view::npos;
}

std::vector<ModelLogEntry> parse_log(std::string_view text) {
    std::vector<ModelLogEntry> entries;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (auto entry = core::json::from_text<ModelLogEntry>(line)) entries.push_back(std::move(*entry));
    }
    return entries;
}

}  // namespace model_files_detail

core::Result<std::vector<ModelLogEntry>> read_model_log(LocalModelManager& manager, std::string_view model_id) {
    if (!model_files_detail::plain_file_name(model_id)) return core::fail(std::string(kInvalidModelIdText));
    auto text = TRY(read_optional_file(model_log_path(manager.root(), model_id)));
    if (!text) return std::vector<ModelLogEntry>{};
    if (!core::unicode::is_valid_utf8(*text)) return core::fail("stream did not contain valid UTF-8");
    return model_files_detail::parse_log(*text);
}

bool can_delete_model(LocalModelManager& manager, std::string_view model_id) {
    {
        std::lock_guard lock(manager.state_mutex);
        if (manager.state.server && manager.state.server->endpoint.model_id == model_id) return false;
    }
    return !manager.download_tasks.any_prefixed(std::string(model_id) + ":");
}

core::Status delete_local_model(LocalModelManager& manager, std::string_view model_id) {
    auto use = TRY(manager.root_use.enter());
    if (!can_delete_model(manager, model_id)) return core::fail(std::string(kModelBusyText));
    std::lock_guard lock(manager.manifest_mutex);
    auto list = TRY(load_installed_models(manager));
    const auto found =
        std::find_if(list.begin(), list.end(), [&](const InstalledModel& m) { return m.model_id == model_id; });
    if (found == list.end()) return core::ok();
    const std::filesystem::path file = found->file_path;
    list.erase(found);
    std::error_code ec;
    const bool present = std::filesystem::exists(file, ec);
    if (ec) return core::fail(file_error_text(ec));
    if (present) {
        std::filesystem::remove(file, ec);
        if (ec) return core::fail(file_error_text(ec));
    }
    return write_json_atomic(manifest_path(manager.root()), list);
}

}  // namespace kestrune::local_models
