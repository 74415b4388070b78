// A file the page names for reading or writing, turned into a path inside a workspace: the folder
// holding it passes the workspace check against the refused places of this run.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/result.hpp"
#include "tools/workspace_root.hpp"

namespace kestrune::desktop {

// A file the page reads or writes: absolute, and the folder holding it (its nearest existing
// folder when the file and its parents are still to be made) passes the workspace check. Answers
// the path with that folder made canonical.
core::Result<std::filesystem::path> workspace_file_arg(const tools::RefusedPlaces& places, std::string_view text);

}  // namespace kestrune::desktop
