#include "desktop/workspace_folder.hpp"

#include <system_error>
#include <vector>

#include "core/unicode.hpp"

namespace kestrune::desktop {

namespace fs = std::filesystem;

core::Result<fs::path> workspace_file_arg(const tools::RefusedPlaces& places, std::string_view text) {
    const fs::path path{std::string(text)};
    if (!path.is_absolute() || text.find('\0') != std::string_view::npos || !path.has_filename()) {
        return core::fail("not an absolute file path: " +
                          core::unicode::echo_excerpt(core::unicode::repair_utf8(text)));
    }
    std::error_code ec;
    // An existing file is judged where it really lies, so a link cannot lead the read elsewhere.
    if (const fs::path real = fs::canonical(path, ec); !ec) {
        const tools::WorkspaceRoot root = TRY(tools::check_workspace_root(real.parent_path().string(), places));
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
    const tools::WorkspaceRoot root = TRY(tools::check_workspace_root(folder.string(), places));
    fs::path out = root.path();
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) out /= *it;
    return out;
}

}  // namespace kestrune::desktop
