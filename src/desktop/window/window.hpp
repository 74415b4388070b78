// The native window "main": a GTK 3 window holding a WebKitGTK view of the bridge's tokenised
// address, with the application menu. GTK lives on the main thread; every operation here may be
// called from any thread and is carried out on the main thread, the caller waiting for its result
// (with a limit, and never once the event loop has ended).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"
#include "desktop/tray/tray_backend.hpp"

namespace kestrune::desktop {

// A size in logical (device-independent) pixels.
struct LogicalSize {
    double width = 0;
    double height = 0;
};

struct WindowSetup {
    using Emit = std::function<void(const std::string& name, const nlohmann::json& payload)>;
    // Answers whether the window hands `target` to the default program (it then leaves the window).
    using OpenLink = std::function<bool(const std::string& target)>;

    std::string title = "Kestrune \u2014 Agent Client";
    // The web view's own data (local storage, caches); the same folder on every run.
    std::filesystem::path website_data_dir;
    // Receives "menu-event", "desktop-close-requested" and "window-state" ({"maximized"}, on each change).
    Emit emit;
    // A link that asks for a new window.
    OpenLink open_link;
    // The window's icon: the name in the desktop's icon theme, used when the theme has it.
    std::string icon_name = "kestrune";
    // Otherwise this picture (a PNG; empty: none), at the sizes desktops ask for.
    std::string_view icon_png;
};

// The window shell lives in a module of its own (GTK and WebKitGTK are large), loaded only when
// a window is wanted; this is its interface.
class Window {
public:
    // True when this build has the window shell.
    static bool supported();
    // Loads the window module, initialises GTK on the calling thread (which becomes the window's
    // main thread) and creates window "main", hidden, 680 x 520, not resizable, without a frame
    // (once resizable, a band along its border resizes it).
    // Fails when the build has no window shell, the module cannot be loaded or the display cannot
    // be opened.
    static core::Result<std::unique_ptr<Window>> create(const WindowSetup& setup);
    virtual ~Window() = default;

    // Main thread, before run(): the page to show and the application menu. The page is the
    // bridge's (on 127.0.0.1:`port`, reached with the launch `token`), shown at one fixed address
    // of the window's own, so its storage survives a change of port.
    virtual void load_bridge_page(uint16_t port, const std::string& token) = 0;
    virtual core::Status build_application_menu() = 0;
    // Main thread: calls `on_ready` on the main thread whenever `fd` becomes readable.
    virtual void watch_fd(int fd, std::function<void()> on_ready) = 0;
    // Main thread: runs the event loop until quit(); returns the exit code given to quit().
    virtual int run() = 0;
    // Any thread: ends the event loop with `code` (also when asked before run() started).
    virtual void quit(int code) = 0;

    // Window operations (any thread). Each fails with a text when the loop is gone or the call
    // was not carried out in time.
    virtual core::Status set_resizable(bool on) = 0;
    virtual core::Status set_maximizable(bool on) = 0;
    virtual core::Status set_min_size(LogicalSize size) = 0;
    virtual core::Status set_max_size(std::optional<LogicalSize> size) = 0;
    // Inner size in whole physical pixels, and the scale factor.
    virtual core::Result<std::pair<int, int>> inner_size() = 0;
    virtual core::Result<double> scale_factor() = 0;
    virtual core::Status set_size(LogicalSize size) = 0;
    virtual core::Status center() = 0;
    virtual core::Status show() = 0;
    virtual core::Status focus() = 0;
    virtual core::Status start_drag() = 0;
    virtual core::Status minimize() = 0;
    virtual core::Status unminimize() = 0;
    virtual core::Result<bool> is_maximized() = 0;
    virtual core::Status maximize() = 0;
    virtual core::Status unmaximize() = 0;
    virtual core::Status hide() = 0;

    // Show, restore from minimised and focus, each failure logged and let go (a second launch, the
    // tray). Built on the calls above, outside the window module, which links no logging.
    void show_main();
    // The same without waiting for it (safe from any thread, also before the loop runs).
    // `activation_token`: the desktop's token of the launch that asked (XDG_ACTIVATION_TOKEN or
    // DESKTOP_STARTUP_ID), which lets the window be raised; empty: none.
    virtual void request_show_main(const std::string& activation_token) = 0;

    // The desktop's notification area for the tray, or null (the reason in `why_none`) when
    // this build has none. Whether a host shows it is found out when the icon is created.
    virtual std::unique_ptr<TrayBackend> create_tray_backend(std::string* why_none) = 0;

    // The GTK file chooser for "plugin:dialog|open" / "plugin:dialog|save". Answers the chosen
    // path (an array when several may be chosen) or null when cancelled.
    virtual core::Result<nlohmann::json> file_dialog(bool save, const nlohmann::json& args) = 0;
};

// Opens a URL or folder with the desktop's default program (xdg-open), without a shell.
core::Status open_with_default_program(const std::string& target);

// Whether a window whose inner size is `physical_width` x `physical_height` at `scale` already has
// the logical size `target` (each side within 1.0 logical pixel).
bool window_size_matches(int physical_width, int physical_height, double scale, LogicalSize target);

}  // namespace kestrune::desktop
