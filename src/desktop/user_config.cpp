#include "desktop/user_config.hpp"

#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "desktop/error_text.hpp"
#include "platform/atomic_file.hpp"

namespace kestrune::desktop {

const std::string_view kUserConfigComment =
    "Kestrune user configuration; you may edit it by hand. storage.*: null for the default place, otherwise an "
    "absolute path (takes effect at the next start; existing data is not moved). defaults.permission_mode: "
    "ask|auto_accept|plan|auto|bypass; defaults.workspace_fallback: home|none. A damaged file or an invalid value "
    "falls back to the default.";

namespace user_config_detail {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

core::Result<std::optional<std::string>> read_storage_member(const nlohmann::json& storage, const char* key) {
    auto it = storage.find(key);
    if (it == storage.end() || it->is_null()) return std::optional<std::string>();
    if (!it->is_string()) return core::fail(core::json::invalid_type(*it, "a string"));
    return std::optional<std::string>(it->get<std::string>());
}

core::Result<std::string> read_default_member(const nlohmann::json& defaults, const char* key, std::string fallback) {
    auto it = defaults.find(key);
    if (it == defaults.end()) return fallback;
    if (!it->is_string()) return core::fail(core::json::invalid_type(*it, "a string"));
    return it->get<std::string>();
}

template <std::size_t N>
bool is_one_of(std::string_view value, const std::string_view (&allowed)[N]) {
    for (auto a : allowed)
        if (a == value) return true;
    return false;
}

template <std::size_t N>
std::string joined(const std::string_view (&allowed)[N]) {
    std::string out;
    for (auto a : allowed) {
        if (!out.empty()) out += '|';
        out += a;
    }
    return out;
}

// A "defaults" member of a patch that names one of `allowed`; an absent one leaves `slot` as it is.
template <std::size_t N>
core::Status patch_choice(const nlohmann::json& defaults, const char* key, const std::string_view (&allowed)[N],
                          std::string& slot) {
    auto it = defaults.find(key);
    if (it == defaults.end()) return core::ok();
    const std::string name = std::string("defaults.") + key;
    if (!it->is_string()) return core::fail(name + " must be a string");
    auto value = it->get<std::string>();
    if (!is_one_of(value, allowed)) return core::fail(name + " must be one of " + joined(allowed) + ", got: " + value);
    slot = std::move(value);
    return core::ok();
}

nlohmann::ordered_json optional_text(const std::optional<std::string>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace user_config_detail

std::filesystem::path config_json_path(const std::filesystem::path& home) { return home / ".Kestrune" / "config.json"; }

UserConfig user_config_template() {
    UserConfig config;
    config.extra[std::string(kUserConfigCommentKey)] = nlohmann::json(std::string(kUserConfigComment)).dump();
    return config;
}

core::Result<std::string> validate_storage_path(std::string_view text) {
    std::string trimmed(core::unicode::trim_unicode(text));
    if (trimmed.empty()) return core::fail(std::string(kPathEmptyText));
    if (!std::filesystem::path(trimmed).is_absolute()) return core::fail(std::string(kPathRelativeText) + trimmed);
    return trimmed;
}

std::optional<std::filesystem::path> storage_override_from_config(const std::optional<std::string>& value,
                                                                  std::string_view key) {
    if (!value) return std::nullopt;
    std::string trimmed(core::unicode::trim_unicode(*value));
    if (trimmed.empty()) return std::nullopt;
    auto valid = validate_storage_path(trimmed);
    if (!valid) {
        core::log::warn(kUserConfigLogTarget, kStorageOverrideIgnoredLog,
                        {{"field", key}, {"value", trimmed}, {"reason", valid.error().message()}});
        return std::nullopt;
    }
    return std::filesystem::path(*valid);
}

core::Result<UserConfig> parse_user_config(std::string_view text) {
    // The JSON library would skip a byte-order mark silently; the file format has none.
    if (text.starts_with(user_config_detail::kUtf8Bom)) return core::fail("expected value at line 1 column 1");
    auto root = TRY(core::json::parse_strict(text));
    if (!root.is_object()) return core::fail(core::json::invalid_type(root, "struct UserConfig"));
    UserConfig config;
    for (auto it = root.begin(); it != root.end(); ++it) {
        const auto& key = it.key();
        const auto& value = it.value();
        if (key == "version") {
            if (value.is_number_unsigned()) {
                auto v = value.get<uint64_t>();
                if (v > std::numeric_limits<uint32_t>::max())
                    return core::fail(core::json::invalid_value(value, "u32"));
                config.version = static_cast<uint32_t>(v);
            } else if (value.is_number_integer()) {
                return core::fail(core::json::invalid_value(value, "u32"));
            } else {
                return core::fail(core::json::invalid_type(value, "u32"));
            }
        } else if (key == "storage") {
            if (!value.is_object()) return core::fail(core::json::invalid_type(value, "struct StorageConfig"));
            config.storage.data_root = TRY(user_config_detail::read_storage_member(value, "data_root"));
            config.storage.artifacts_dir = TRY(user_config_detail::read_storage_member(value, "artifacts_dir"));
            config.storage.local_models_dir = TRY(user_config_detail::read_storage_member(value, "local_models_dir"));
        } else if (key == "defaults") {
            if (!value.is_object()) return core::fail(core::json::invalid_type(value, "struct DefaultsConfig"));
            config.defaults.permission_mode =
                TRY(user_config_detail::read_default_member(value, "permission_mode", "ask"));
            config.defaults.workspace_fallback =
                TRY(user_config_detail::read_default_member(value, "workspace_fallback", "home"));
        } else {
            config.extra[key] = core::json::dump(value);
        }
    }
    return config;
}

UserConfig load_user_config(const std::filesystem::path& home) {
    const auto path = config_json_path(home);
    const std::string path_text = path.string();
    std::string text;
    {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            int err = errno;
            if (err == ENOENT) {
                UserConfig config = user_config_template();
                if (auto written = write_user_config(home, config); !written)
                    core::log::warn(kUserConfigLogTarget, kConfigTemplateFailedLog,
                                    {{"error", written.error().message()}, {"path", path_text}});
                return config;
            }
            core::log::warn(kUserConfigLogTarget, kConfigReadFailedLog,
                            {{"error", std::generic_category().message(err)}, {"path", path_text}});
            return UserConfig{};
        }
        char buffer[8192];
        while (true) {
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0) {
                if (errno == EINTR) continue;
                int err = errno;
                ::close(fd);
                core::log::warn(kUserConfigLogTarget, kConfigReadFailedLog,
                                {{"error", std::generic_category().message(err)}, {"path", path_text}});
                return UserConfig{};
            }
            if (n == 0) break;
            text.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(fd);
    }
    if (!core::unicode::is_valid_utf8(text)) {
        core::log::warn(kUserConfigLogTarget, kConfigReadFailedLog,
                        {{"error", "stream did not contain valid UTF-8"}, {"path", path_text}});
        return UserConfig{};
    }
    auto parsed = parse_user_config(text);
    if (!parsed) {
        core::log::warn(kUserConfigLogTarget, kConfigInvalidLog,
                        {{"error", parsed.error().message()}, {"path", path_text}});
        return UserConfig{};
    }
    UserConfig config = std::move(*parsed);
    if (!user_config_detail::is_one_of(config.defaults.permission_mode, kPermissionModes)) {
        core::log::warn(kUserConfigLogTarget, kPermissionModeFallbackLog, {{"value", config.defaults.permission_mode}});
        config.defaults.permission_mode = "ask";
    }
    if (!user_config_detail::is_one_of(config.defaults.workspace_fallback, kWorkspaceFallbacks)) {
        core::log::warn(kUserConfigLogTarget, kWorkspaceFallbackFallbackLog,
                        {{"value", config.defaults.workspace_fallback}});
        config.defaults.workspace_fallback = "home";
    }
    return config;
}

nlohmann::ordered_json user_config_to_value(const UserConfig& config) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["version"] = config.version;
    nlohmann::ordered_json storage = nlohmann::ordered_json::object();
    storage["data_root"] = user_config_detail::optional_text(config.storage.data_root);
    storage["artifacts_dir"] = user_config_detail::optional_text(config.storage.artifacts_dir);
    storage["local_models_dir"] = user_config_detail::optional_text(config.storage.local_models_dir);
    out["storage"] = std::move(storage);
    nlohmann::ordered_json defaults = nlohmann::ordered_json::object();
    defaults["permission_mode"] = config.defaults.permission_mode;
    defaults["workspace_fallback"] = config.defaults.workspace_fallback;
    out["defaults"] = std::move(defaults);
    for (const auto& [key, text] : config.extra) {
        // Kept members were written by our own dump, so they always parse; nested objects come
        // back with their keys in ascending order.
        auto value = core::json::parse(text);
        out[key] = value ? core::json::to_ordered_value(*value) : nlohmann::ordered_json(nullptr);
    }
    return out;
}

std::string user_config_text(const UserConfig& config) { return core::json::dump(user_config_to_value(config), 2) + "\n"; }

core::Status write_user_config(const std::filesystem::path& home, const UserConfig& config) {
    const auto path = config_json_path(home);
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return core::fail(core::Error(ec.message(), ec.value()).with_kind("io"));
    const std::string bytes = user_config_text(config);
    return platform::replace_file_via_json_tmp(path, bytes, platform::TempOnFailedRename::remove);
}

core::Result<UserConfig> apply_user_config_patch(const UserConfig& current, const nlohmann::json& patch) {
    UserConfig next = current;
    if (!patch.is_object()) return core::fail(std::string(kPatchNotObjectText));
    if (auto storage = patch.find("storage"); storage != patch.end()) {
        if (!storage->is_object()) return core::fail(std::string(kStorageNotObjectText));
        struct Member {
            const char* key;
            std::optional<std::string>* slot;
        };
        const Member members[] = {{"data_root", &next.storage.data_root},
                                  {"artifacts_dir", &next.storage.artifacts_dir},
                                  {"local_models_dir", &next.storage.local_models_dir}};
        for (const auto& m : members) {
            auto it = storage->find(m.key);
            if (it == storage->end()) continue;
            if (it->is_null()) {
                m.slot->reset();
            } else if (it->is_string()) {
                auto valid = validate_storage_path(it->get<std::string>());
                if (!valid) return core::fail("storage." + std::string(m.key) + ": " + valid.error().message());
                *m.slot = *valid;
            } else {
                return core::fail("storage." + std::string(m.key) + " must be null or an absolute path string");
            }
        }
    }
    if (auto defaults = patch.find("defaults"); defaults != patch.end()) {
        if (!defaults->is_object()) return core::fail(std::string(kDefaultsNotObjectText));
        TRY(user_config_detail::patch_choice(*defaults, "permission_mode", kPermissionModes,
                                             next.defaults.permission_mode));
        TRY(user_config_detail::patch_choice(*defaults, "workspace_fallback", kWorkspaceFallbacks,
                                             next.defaults.workspace_fallback));
    }
    return next;
}

UserConfig RunConfig::copy() const {
    std::shared_lock lock(mutex_);
    return config_;
}

core::Result<UserConfig> RunConfig::update(const std::filesystem::path& home, const nlohmann::json& patch) {
    std::unique_lock lock(mutex_);
    auto next = apply_user_config_patch(config_, patch);
    if (!next) return core::fail(next.error().message());
    if (auto written = write_user_config(home, *next); !written) return core::fail(io_error_text(written.error()));
    config_ = *next;
    return std::move(*next);
}

}  // namespace kestrune::desktop
