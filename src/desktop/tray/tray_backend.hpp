// What the tray needs of the desktop: menu items it can relabel and enable, one icon holding the
// menu, and a way onto the main thread. The window module provides it on the desktop's
// notification area; tests use a recording stand-in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace kestrune::desktop {

// How a backend's create_icon failure begins when the desktop shows no tray at all: an ordinary
// state the app works around, not a fault.
inline constexpr std::string_view kNoTrayHostText = "no system tray host";

// A menu entry created by the backend (an index of its own).
using TrayItem = std::size_t;

struct TrayIconSpec {
    // The indicator's id and the title hosts show as its tooltip.
    std::string id;
    std::string title;
    // Square RGBA image, rows top to bottom.
    std::string_view rgba;
    int size = 0;
    // A user-only folder where the image may be written for hosts that read icons from files.
    std::filesystem::path icon_dir;
};

struct TrayHandlers {
    // A menu item was chosen; the id is the one it was created with.
    std::function<void(const std::string& id)> on_menu;
    // The icon's secondary activation (a middle click).
    std::function<void()> on_secondary_activate;
};

class TrayBackend {
public:
    virtual ~TrayBackend() = default;

    // Main thread. Labels are shown as given (an underscore is no mnemonic).
    virtual core::Result<TrayItem> create_item(const std::string& id, const std::string& text, bool enabled) = 0;
    virtual core::Result<TrayItem> create_submenu(const std::string& id, const std::string& text, bool enabled,
                                                  const std::vector<TrayItem>& children) = 0;
    virtual core::Result<TrayItem> create_separator() = 0;
    virtual core::Status set_text(TrayItem item, const std::string& text) = 0;
    virtual core::Status set_enabled(TrayItem item, bool enabled) = 0;
    // Main thread: shows the icon with `menu` (top-level entries in order). Fails when no tray
    // host would show it.
    virtual core::Status create_icon(const TrayIconSpec& spec, const std::vector<TrayItem>& menu,
                                     TrayHandlers handlers) = 0;
    // Main thread: drops every item and the icon (a failed build leaves nothing behind).
    virtual void discard() = 0;

    // Any thread: queues `fn` for the main thread. Fails when the main loop cannot take it; a
    // queued function that never runs is destroyed unrun.
    virtual core::Status post(std::function<void()> fn) = 0;
    // Any thread: false once the main loop has ended (queued work will not run any more).
    virtual bool main_loop_alive() const = 0;
};

}  // namespace kestrune::desktop
