// The one way a command turns a folder from the page into a `tools::WorkspaceRoot`: the refused
// places of this run (home, data root, the app's own folder) come from the application state.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/result.hpp"
#include "tools/workspace_root.hpp"

namespace kestrune::desktop {

struct AppState;

// The user's home folder (the one start-up recorded, else the environment's), the data root and
// the application folder.
tools::RefusedPlaces refused_places(const AppState& state);

core::Result<tools::WorkspaceRoot> workspace_root_arg(const AppState& state, std::string_view text);

// A folder whose names the page lists (the file tree and the folder picker).
core::Result<tools::ListedFolder> listed_folder_arg(const AppState& state, std::string_view text);

// A file the page reads or writes: absolute, and the folder holding it (its nearest existing
// folder when the file and its parents are still to be made) passes the workspace check. Answers
// the path with that folder made canonical.
core::Result<std::filesystem::path> workspace_file_arg(const AppState& state, std::string_view text);

}  // namespace kestrune::desktop
