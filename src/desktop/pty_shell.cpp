#include "desktop/pty_shell.hpp"

#include <cstdlib>
#include <system_error>

#include "core/log.hpp"
#include "platform/process.hpp"

namespace kestrune::desktop {

ShellChoice choose_shell(std::span<const ShellCandidate> candidates, std::optional<std::string_view> shell_variable) {
    auto choice = [](std::string path) {
        std::string label = std::filesystem::path(path).filename().string();
        return ShellChoice{std::move(path), {}, std::move(label)};
    };
    for (const auto& candidate : candidates) {
        std::string path;
        if (candidate.from_shell_variable) {
            if (!shell_variable || !shell_variable->starts_with('/')) continue;
            path = std::string(*shell_variable);
        } else {
            path = std::string(candidate.path);
        }
        if (!candidate.checked) return choice(std::move(path));
        // A path with a '/' is only checked, never looked up.
        if (platform::process::find_in_path(path)) return choice(std::move(path));
    }
    // A table without an unchecked last step: the plain shell all the same.
    return choice("/bin/sh");
}

ShellChoice choose_shell() {
    const char* shell = std::getenv("SHELL");
    return choose_shell(kShellCandidates, shell ? std::optional<std::string_view>(shell) : std::nullopt);
}

std::string resolve_terminal_cwd(const std::optional<tools::WorkspaceRoot>& requested,
                                 const std::optional<std::filesystem::path>& home) {
    std::error_code ec;
    if (requested) {
        // Checked when asked for; it may have gone since.
        if (std::filesystem::is_directory(requested->path(), ec)) return requested->path().string();
        core::log::warn(kPtyLogTarget, kPtyCwdMissingWarning, {{"requested", requested->text()}});
    }
    if (home && !home->empty() && std::filesystem::is_directory(*home, ec)) return home->string();
    core::log::warn(kPtyLogTarget, kPtyNoHomeWarning);
    auto here = std::filesystem::current_path(ec);
    if (ec || here.empty()) return ".";
    return here.string();
}

}  // namespace kestrune::desktop
