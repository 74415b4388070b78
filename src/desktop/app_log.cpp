#include "desktop/app_log.hpp"

#include <cstdlib>

#include "core/log_file.hpp"
#include "security/redact.hpp"

namespace kestrune::desktop {

std::optional<std::filesystem::path> app_log_file(const std::filesystem::path& home) {
    std::filesystem::path base;
    if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && *xdg && xdg[0] == '/') {
        base = xdg;
    } else if (!home.empty()) {
        base = home / ".local" / "state";
    } else {
        return std::nullopt;
    }
    return base / kLogFolderName / kLogFileName;
}

std::string start_app_log(const std::filesystem::path& home) {
    core::log::set_scrub([](std::string_view text) { return security::redact_text(text); });
    const auto path = app_log_file(home);
    if (!path) return "no home folder and no XDG_STATE_HOME";
    std::string error;
    if (!core::log::start_file_output(core::log::FileOutput{.path = *path}, &error)) return error;
    return {};
}

}  // namespace kestrune::desktop
