// "config.json": the one file a user edits by hand. It says where the bulky data lives (data
// root, artifacts, local models) and two defaults for the interface and the send path. It always
// lives in ~/.Kestrune, even when storage.data_root moves the data root.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kestrune::desktop {

inline constexpr std::string_view kUserConfigLogTarget = "kestrune_desktop_lib::user_config";

struct StorageConfig {
    std::optional<std::string> data_root;
    std::optional<std::string> artifacts_dir;
    std::optional<std::string> local_models_dir;

    bool operator==(const StorageConfig&) const = default;
};

struct DefaultsConfig {
    std::string permission_mode = "ask";
    std::string workspace_fallback = "home";

    bool operator==(const DefaultsConfig&) const = default;
};

struct UserConfig {
    uint32_t version = 1;
    StorageConfig storage;
    DefaultsConfig defaults;
    // Every other top-level member, kept and written back after `defaults` in ascending key
    // order: key -> compact JSON text of the value.
    std::map<std::string, std::string> extra;

    bool operator==(const UserConfig&) const = default;
};

// The explanatory member written into a new file.
inline constexpr std::string_view kUserConfigCommentKey = "_comment";
extern const std::string_view kUserConfigComment;

inline constexpr std::string_view kPermissionModes[] = {"ask", "auto_accept", "plan", "auto", "bypass"};
inline constexpr std::string_view kWorkspaceFallbacks[] = {"home", "none"};

// Texts of validation and start-up reading.
inline constexpr std::string_view kPathEmptyText = "path must not be empty";
inline constexpr std::string_view kPathRelativeText = "path must be absolute, got relative path: ";
inline constexpr std::string_view kPatchNotObjectText = "patch must be a JSON object";
inline constexpr std::string_view kStorageNotObjectText = "storage must be a JSON object";
inline constexpr std::string_view kDefaultsNotObjectText = "defaults must be a JSON object";
inline constexpr std::string_view kConfigInvalidLog =
    "config.json is not valid; running with built-in defaults (file left untouched)";
inline constexpr std::string_view kConfigReadFailedLog = "failed to read config.json; running with built-in defaults";
inline constexpr std::string_view kConfigTemplateFailedLog =
    "failed to write the default config.json template; running with built-in defaults";
inline constexpr std::string_view kPermissionModeFallbackLog =
    "invalid defaults.permission_mode in config.json; falling back to \"ask\"";
inline constexpr std::string_view kWorkspaceFallbackFallbackLog =
    "invalid defaults.workspace_fallback in config.json; falling back to \"home\"";
inline constexpr std::string_view kStorageOverrideIgnoredLog = "invalid storage path override in config.json; ignoring it";

// home/.Kestrune/config.json
std::filesystem::path config_json_path(const std::filesystem::path& home);

// The built-in configuration plus "_comment": what a missing file is replaced with.
UserConfig user_config_template();

// Trims Unicode white space; fails with "path must not be empty" or "path must be absolute, got
// relative path: X". Neither creates nor checks the folder.
core::Result<std::string> validate_storage_path(std::string_view text);

// One storage member read at start-up: none when absent, null or blank; a relative path is logged
// ("invalid storage path override in config.json; ignoring it") and ignored.
std::optional<std::filesystem::path> storage_override_from_config(const std::optional<std::string>& value,
                                                                  std::string_view key);

// Parses the file's text by the format's rules (missing members take their defaults, a present
// member of the wrong type or a listed member given twice voids the whole file). Allowed values of
// the two defaults are not checked here.
core::Result<UserConfig> parse_user_config(std::string_view text);

// Start-up reading; never fails. Writes the template when the file is missing; every problem is a
// warning and falls back to the built-in configuration. A parsed file is never rewritten here.
UserConfig load_user_config(const std::filesystem::path& home);

// The written form: two-space indented JSON in member order, followed by one line feed.
std::string user_config_text(const UserConfig& config);
// Atomic replacement through config.json.tmp (removed when the rename fails).
core::Status write_user_config(const std::filesystem::path& home, const UserConfig& config);

// The JSON of a configuration (member order kept).
nlohmann::ordered_json user_config_to_value(const UserConfig& config);

// Validates a patch of update_user_config against `current` and gives the new configuration; a
// rejected patch gives the first failure text and changes nothing.
core::Result<UserConfig> apply_user_config_patch(const UserConfig& current, const nlohmann::json& patch);

// The configuration in force for the run. Read under a shared lock; changed only by update, which
// holds the exclusive one across validation, the file write and the replacement, so updates are
// serialised and the file never disagrees with memory about an accepted one.
class RunConfig {
public:
    explicit RunConfig(UserConfig config = {}) : config_(std::move(config)) {}

    UserConfig copy() const;
    // Changes the configuration by a patch: validated, written to "config.json" under `home` and
    // put in memory. Gives the new configuration, or the patch's first failure or the write's text
    // (nothing changed).
    core::Result<UserConfig> update(const std::filesystem::path& home, const nlohmann::json& patch);

private:
    mutable std::shared_mutex mutex_;
    UserConfig config_;
};

}  // namespace kestrune::desktop
