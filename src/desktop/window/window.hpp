// The native window "main": a GTK 3 window holding a WebKitGTK view of the bridge's tokenised
// address, with the application menu. GTK lives on the main thread; every operation here may be
// called from any thread and is carried out on the main thread, the caller waiting for its result
// (with a limit, and never once the event loop has ended).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"

namespace kestrune::desktop {

class EventBus;

// A size in logical (device-independent) pixels.
struct LogicalSize {
    double width = 0;
    double height = 0;
};

struct WindowSetup {
    std::string title = "Kestrune \u2014 Agent Client";
    // The web view's own data (local storage, caches); the same folder on every run.
    std::filesystem::path website_data_dir;
    // Receives "menu-event" and "desktop-close-requested".
    EventBus* events = nullptr;
};

class Window {
public:
    // True when this build has the window shell.
    static bool supported();
    // Initialises GTK on the calling thread (which becomes the window's main thread) and creates
    // window "main", hidden, 680 x 520, not resizable, without a frame. Fails when the build has
    // no window shell or the display cannot be opened.
    static core::Result<std::unique_ptr<Window>> create(const WindowSetup& setup);
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    // Main thread, before run(): the page to show and the application menu.
    void load(const std::string& address);
    core::Status build_application_menu();
    // Main thread: calls `on_ready` on the main thread whenever `fd` becomes readable.
    void watch_fd(int fd, std::function<void()> on_ready);
    // Main thread: runs the event loop until quit(); returns the exit code given to quit().
    int run();
    // Any thread: ends the event loop with `code` (also when asked before run() started).
    void quit(int code);

    // Window operations (any thread). Each fails with a text when the loop is gone or the call
    // was not carried out in time.
    core::Status set_resizable(bool on);
    core::Status set_maximizable(bool on);
    core::Status set_min_size(LogicalSize size);
    core::Status set_max_size(std::optional<LogicalSize> size);
    // Inner size in whole physical pixels, and the scale factor.
    core::Result<std::pair<int, int>> inner_size();
    core::Result<double> scale_factor();
    core::Status set_size(LogicalSize size);
    core::Status center();
    core::Status show();
    core::Status focus();
    core::Status start_drag();
    core::Status minimize();
    core::Status unminimize();
    core::Result<bool> is_maximized();
    core::Status maximize();
    core::Status unmaximize();
    core::Status hide();

    // Show, restore from minimised and focus, each failure ignored (a second launch, the tray).
    void show_main();
    // The same without waiting for it (safe from any thread, also before the loop runs).
    void request_show_main();

    // The GTK file chooser for "plugin:dialog|open" / "plugin:dialog|save". Answers the chosen
    // path (an array when several may be chosen) or null when cancelled.
    core::Result<nlohmann::json> file_dialog(bool save, const nlohmann::json& args);

    struct Impl;

private:
    Window();
    std::unique_ptr<Impl> impl_;
};

// Opens a URL or folder with the desktop's default program (xdg-open), without a shell.
core::Status open_with_default_program(const std::string& target);

// Whether a window whose inner size is `physical_width` x `physical_height` at `scale` already has
// the logical size `target` (each side within 1.0 logical pixel).
bool window_size_matches(int physical_width, int physical_height, double scale, LogicalSize target);

}  // namespace kestrune::desktop
