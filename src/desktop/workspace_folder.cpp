#include "desktop/workspace_folder.hpp"

#include <system_error>
#include <vector>

#include "core/unicode.hpp"
#include "desktop/state.hpp"
#include "security/user_key.hpp"

namespace kestrune::desktop {

namespace fs = std::filesystem;

tools::RefusedPlaces refused_places(const AppState& state) {
    tools::RefusedPlaces places;
    places.home = state.paths.home_dir;
    if (places.home.empty()) places.home = security::user_home_dir().value_or(fs::path());
    places.data_root = state.data_root;
    places.app_dir = state.app_data_dir;
    return places;
}

core::Result<tools::WorkspaceRoot> workspace_root_arg(const AppState& state, std::string_view text) {
    return tools::check_workspace_root(text, refused_places(state));
}

core::Result<tools::ListedFolder> listed_folder_arg(const AppState& state, std::string_view text) {
    return tools::check_listed_folder(text, refused_places(state));
}

core::Result<fs::path> workspace_file_arg(const AppState& state, std::string_view text) {
    const fs::path path{std::string(text)};
    if (!path.is_absolute() || text.find('\0') != std::string_view::npos || !path.has_filename()) {
        return core::fail("not an absolute file path: " +
                          core::unicode::echo_excerpt(core::unicode::repair_utf8(text)));
    }
    std::error_code ec;
    // An existing file is judged where it really lies, so a link cannot lead the read elsewhere.
    if (const fs::path real = fs::canonical(path, ec); !ec) {
        const tools::WorkspaceRoot root = TRY(workspace_root_arg(state, real.parent_path().string()));
        return root.path() / real.filename();
    }
    // The nearest existing folder above the file; what lies below it is still to be made, and
    // never climbs back out.
    std::vector<fs::path> missing{path.filename()};
    fs::path folder = path.parent_path();
    while (!fs::exists(folder, ec) && folder.has_relative_path()) {
        missing.push_back(folder.filename());
        folder = folder.parent_path();
    }
    for (const auto& name : missing) {
        if (name == "." || name == "..") {
            return core::fail("not an absolute file path: " +
                              core::unicode::echo_excerpt(core::unicode::repair_utf8(text)));
        }
    }
    const tools::WorkspaceRoot root = TRY(workspace_root_arg(state, folder.string()));
    fs::path out = root.path();
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) out /= *it;
    return out;
}

}  // namespace kestrune::desktop
