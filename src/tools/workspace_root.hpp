// The folders the application may act in. A path from outside (the page, a sent message, a
// setting) becomes a `WorkspaceRoot` only through `check_workspace_root`, so code that takes one
// never sees a relative, missing, linked or refused folder: the home folder and what holds it,
// the system folders, the folders of keys and credentials, and the application's own data.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kestrune::tools {

// The places that depend on this run: the user's home folder, the data root and the
// application's own folder. An empty member is simply not consulted.
struct RefusedPlaces {
    std::filesystem::path home;
    std::filesystem::path data_root;
    std::filesystem::path app_dir;
};

// A canonical, existing folder that passed `check_workspace_root`.
class WorkspaceRoot {
public:
    const std::filesystem::path& path() const { return path_; }
    // The path as UTF-8 text (invalid bytes replaced), for replies and keys.
    std::string text() const;

private:
    explicit WorkspaceRoot(std::filesystem::path path) : path_(std::move(path)) {}
    friend core::Result<WorkspaceRoot> check_workspace_root(std::string_view text, const RefusedPlaces& places);

    std::filesystem::path path_;
};

// The start of every refusal of a folder as a project; the reason follows the colon.
inline constexpr std::string_view kProjectRefusalStart = "Kestrune does not open ";
// The start of every refusal of a folder for the local models.
inline constexpr std::string_view kStorageRefusalStart = "Kestrune does not keep local models in ";
inline constexpr std::string_view kHomeRefusedText =
    "Kestrune does not open your home folder as a project: choose a project folder inside it";

// Checks `text` once: absolute, existing, a folder, made canonical (links resolved), and none of
// the refused places. Each refusal is a sentence naming the folder and why.
core::Result<WorkspaceRoot> check_workspace_root(std::string_view text, const RefusedPlaces& places);

// The same check for a folder the local models move to, which may not exist yet: its existing
// part is made canonical and the rest appended. Only the data root and the application folder
// themselves are refused (the models' default place lies inside the data root).
core::Result<std::filesystem::path> check_storage_folder(std::string_view text, const RefusedPlaces& places);

}  // namespace kestrune::tools
