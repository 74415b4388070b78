#include "desktop/shell_plugins.hpp"

#include <array>
#include <atomic>
#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/app_version.hpp"
#include "desktop/event_bus.hpp"
#include "tools/tool_args.hpp"

namespace kestrune::desktop {
namespace {

// The page's grant: queries and listening only; nothing that changes a window directly.
constexpr std::array<std::string_view, 95> kGrantedPluginOperations = {
    "app|bundle_type", "app|identifier", "app|name", "app|register_listener", "app|remove_listener",
    "app|supports_multiple_windows", "app|version", "app|shell_version",
    "event|emit", "event|emit_to", "event|listen", "event|unlisten",
    "dialog|open", "dialog|save",
    "shell|open",
    "path|basename", "path|dirname", "path|extname", "path|is_absolute", "path|join", "path|normalize",
    "path|resolve", "path|resolve_directory",
    "image|from_bytes", "image|from_path", "image|new", "image|rgba", "image|size",
    "resources|close",
    "menu|append", "menu|create_default", "menu|get", "menu|insert", "menu|is_checked", "menu|is_enabled",
    "menu|items", "menu|new", "menu|popup", "menu|prepend", "menu|remove", "menu|remove_at",
    "menu|set_accelerator", "menu|set_as_app_menu", "menu|set_as_help_menu_for_nsapp", "menu|set_as_window_menu",
    "menu|set_as_windows_menu_for_nsapp", "menu|set_checked", "menu|set_enabled", "menu|set_icon", "menu|set_text",
    "menu|text",
    "tray|get_by_id", "tray|new", "tray|remove_by_id", "tray|set_icon", "tray|set_icon_as_template",
    "tray|set_icon_with_as_template", "tray|set_menu", "tray|set_show_menu_on_left_click", "tray|set_temp_dir_path",
    "tray|set_title", "tray|set_tooltip", "tray|set_visible",
    "webview|get_all_webviews", "webview|internal_toggle_devtools", "webview|webview_position", "webview|webview_size",
    "window|activity_name", "window|available_monitors", "window|current_monitor", "window|cursor_position",
    "window|get_all_windows", "window|inner_position", "window|inner_size", "window|internal_toggle_maximize",
    "window|is_always_on_top", "window|is_closable", "window|is_decorated", "window|is_enabled", "window|is_focused",
    "window|is_fullscreen", "window|is_maximizable", "window|is_maximized", "window|is_minimizable",
    "window|is_minimized", "window|is_resizable", "window|is_visible", "window|monitor_from_point",
    "window|outer_position", "window|outer_size", "window|primary_monitor", "window|scale_factor",
    "window|scene_identifier", "window|theme", "window|title",
};

constexpr std::string_view kPluginPrefix = "plugin:";
// The shell's code of the home folder in resolve_directory.
constexpr int kHomeDirectoryCode = 21;

bool is_open_pattern_word_byte(unsigned char c) {
    // ASCII word characters; bytes of multi-byte UTF-8 characters count as letters.
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
}

// ^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+ : a known scheme, a word character, then at least
// one more character on the same line.
bool matches_open_pattern(std::string_view target) {
    for (std::string_view scheme : {"mailto:", "tel:", "http://", "https://"}) {
        if (!target.starts_with(scheme)) continue;
        std::string_view rest = target.substr(scheme.size());
        if (rest.size() >= 2 && is_open_pattern_word_byte(static_cast<unsigned char>(rest[0])) && rest[1] != '\n')
            return true;
    }
    return false;
}

std::atomic<uint64_t> g_next_listen_id{1};
}  // namespace

bool plugin_operation_granted(std::string_view full_name) {
    if (!full_name.starts_with(kPluginPrefix)) return false;
    std::string_view op = full_name.substr(kPluginPrefix.size());
    for (auto granted : kGrantedPluginOperations)
        if (granted == op) return true;
    return false;
}

std::size_t granted_plugin_operation_count() { return kGrantedPluginOperations.size(); }

std::string plugin_not_allowed_text(std::string_view full_name) {
    return "Command " + std::string(full_name) + " not allowed by ACL";
}

bool open_target_allowed(std::string_view target) {
    if (matches_open_pattern(target)) return true;
    std::filesystem::path path(target);
    std::error_code ec;
    return !target.empty() && path.is_absolute() && std::filesystem::is_directory(path, ec);
}

core::Result<nlohmann::json> invoke_shell_plugin(std::string_view full_name, const nlohmann::json& args,
                                                 EventBus& events, const ShellPluginOptions& options) {
    if (!plugin_operation_granted(full_name)) return core::fail(plugin_not_allowed_text(full_name));
    const std::string_view op = full_name.substr(kPluginPrefix.size());

    if (op == "app|name") return nlohmann::json("Kestrune");
    if (op == "app|version" || op == "app|shell_version") return nlohmann::json(core::kAppVersion);
    if (op == "app|identifier") return nlohmann::json("com.kestrune.desktop");
    if (op == "app|supports_multiple_windows") return nlohmann::json(false);

    // Events reach the page through its event stream; a listen only hands out an id.
    if (op == "event|listen") return nlohmann::json(g_next_listen_id.fetch_add(1));
    if (op == "event|unlisten") return nlohmann::json(nullptr);
    if (op == "event|emit" || op == "event|emit_to") {
        std::string event = tools::arg_text(args, "event");
        if (event.empty()) return core::fail("event name must not be empty");
        events.emit(event, args.is_object() && args.contains("payload") ? args["payload"] : nlohmann::json());
        return nlohmann::json(nullptr);
    }

    // The page picks the native dialog or its own in-page picker by this list.
    if (op == "window|get_all_windows")
        return options.has_window ? nlohmann::json::array({"main"}) : nlohmann::json::array();

    if (op == "dialog|open" || op == "dialog|save") {
        if (options.has_window && options.file_dialog) {
            auto chosen = options.file_dialog(op == "dialog|save", args);
            if (!chosen) return core::fail(chosen.error().full_text());
            return std::move(*chosen);
        }
        // Without a window there is no native dialog: the page uses its own picker, a call here
        // is answered as a cancelled dialog.
        return nlohmann::json(nullptr);
    }

    if (op == "shell|open") {
        std::string target = tools::arg_text(args, "path");
        if (!open_target_allowed(target)) return core::fail("Not allowed to open " + target);
        if (options.has_window && options.open_with_default) {
            auto opened = options.open_with_default(target);
            if (!opened) return core::fail(opened.error().full_text());
            return nlohmann::json(nullptr);
        }
        return nlohmann::json(target);
    }

    if (op == "path|resolve_directory") {
        const auto& dir = args.is_object() ? args.value("directory", nlohmann::json()) : nlohmann::json();
        if (dir.is_number_integer() && dir.get<int64_t>() == kHomeDirectoryCode && !options.home_dir.empty())
            return nlohmann::json(options.home_dir);
        return core::fail("unknown path");
    }

    return core::fail("Command " + std::string(full_name) + " is not available");
}

}  // namespace kestrune::desktop
