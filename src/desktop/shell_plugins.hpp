// The window shell's own page-callable operations ("plugin:group|operation"): the granted set the
// page may use, checked before anything runs, and the operations the interface relies on (event
// listening, dialogs, opening links and folders, resolving the home folder).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"

namespace kestrune::desktop {

class EventBus;

// True when the full name ("plugin:window|inner_size") is in the page's grant.
bool plugin_operation_granted(std::string_view full_name);
std::size_t granted_plugin_operation_count();
// "Command plugin:window|show not allowed by ACL".
std::string plugin_not_allowed_text(std::string_view full_name);

// Whether a target may be opened with the default program: a URL that matches the open pattern
// (http, https, mailto, tel) or an existing folder.
bool open_target_allowed(std::string_view target);

struct ShellPluginOptions {
    bool has_window = false;
    std::string home_dir;
    // Opens a target with the default program (only with a window); headless nothing is opened
    // and the call answers with the target for the page to show.
    std::function<core::Status(const std::string& target)> open_with_default;
    // The window's file chooser for dialog|open (save false) and dialog|save (save true); answers
    // the chosen path(s) or null. Unset headless: the dialogs answer null (cancelled).
    std::function<core::Result<nlohmann::json>(bool save, const nlohmann::json& args)> file_dialog;
};

// Runs one plugin operation. The grant is checked first; a refused call does nothing else.
core::Result<nlohmann::json> invoke_shell_plugin(std::string_view full_name, const nlohmann::json& args,
                                                 EventBus& events, const ShellPluginOptions& options);

}  // namespace kestrune::desktop
