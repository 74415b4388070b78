// The tray icon and its menu: a "Recent" caption, five recent-session slots, a "More" submenu of
// five more, "New Chat" and "Exit". Choosing a session or "New Chat" brings the main window
// forward and tells the page where to go ("kestrune://tray-navigate"); a tray click never reads
// the store. The slots are refilled from the store by the refresh below.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"
#include "db/repository/recent_sessions.hpp"
#include "desktop/tray/tray_backend.hpp"

namespace kestrune::db {
class Pool;
}

namespace kestrune::desktop {

class TrayRefresher;

inline constexpr std::string_view kTrayId = "kestrune-tray";
inline constexpr std::string_view kTrayTitle = "Kestrune";
inline constexpr std::string_view kTrayNavigateEvent = "kestrune://tray-navigate";
inline constexpr std::string_view kTrayRecentPrefix = "tray-slot-recent-";
inline constexpr std::string_view kTrayMorePrefix = "tray-slot-more-";
inline constexpr std::string_view kTrayNewChatId = "tray-new-chat";
inline constexpr std::string_view kTrayExitId = "tray-exit";
inline constexpr std::string_view kEmptySlotText = "\u2014";
inline constexpr std::size_t kTraySlotsPerGroup = 5;
inline constexpr std::size_t kTrayEntryLimit = 10;
inline constexpr std::size_t kTrayLabelChars = 28;

inline constexpr std::string_view kNoWindowIconText = "asset not found: default window icon";
inline constexpr std::string_view kTrayNotInitializedText = "tray menu not initialized";
inline constexpr std::string_view kTraySlotsFailedText = "update tray menu slots failed: ";
inline constexpr std::string_view kTrayDispatchFailedText = "dispatch tray menu refresh to main thread failed: ";
inline constexpr std::string_view kTrayDroppedText = "tray menu refresh dropped before completion";

// One labelled menu entry of the merged lists.
struct TrayEntry {
    std::string session_id;
    std::string label;
};

// The label of a session title: trimmed, "(untitled)" when nothing remains, cut to 28 characters
// (Unicode scalar values) with "…" when longer; running sessions get "● " in front.
std::string tray_label(std::string_view title, bool running);
// Running rows first, then recent ones, each session once, at most ten entries.
std::vector<TrayEntry> tray_entries(const db::RecentTraySessions& sessions);

enum class TraySlotGroup { recent, more };
struct TraySlot {
    TraySlotGroup group;
    std::size_t index;
};
// The slot a menu id names: a known prefix and an unsigned decimal number ("+" allowed) below
// the group's five slots; nullopt for anything else.
std::optional<TraySlot> parse_tray_slot(std::string_view id);

// {"action": action} plus "session_id" when one is given.
nlohmann::json tray_navigate_payload(std::string_view action, const std::optional<std::string>& session_id);

// The menu's slot items and the sessions they show, kept in step.
struct TrayMenuState {
    std::array<TrayItem, kTraySlotsPerGroup> recent_items{};
    std::array<TrayItem, kTraySlotsPerGroup> more_items{};
    std::array<std::optional<std::string>, kTraySlotsPerGroup> recent_session_ids;
    std::array<std::optional<std::string>, kTraySlotsPerGroup> more_session_ids;
    TrayItem more_menu = 0;
};

// Main thread: writes the merged entries into the ten slots (text, enabled state, stored id, in
// slot order, the recent group first) and enables "More" above five entries. The first backend
// error stops the walk; slots written so far keep their contents.
core::Status apply_recent_sessions_to_tray(TrayBackend& backend, TrayMenuState& state,
                                           const db::RecentTraySessions& sessions);

class Tray {
public:
    struct Env {
        std::function<void(std::string_view name, const nlohmann::json& payload)> emit;
        // Shows, restores and focuses window "main"; each step's failure is let go.
        std::function<void()> show_main_window;
        // The same request as quit_app.
        std::function<void(int code)> request_exit;
    };

    Tray(std::unique_ptr<TrayBackend> backend, Env env);
    ~Tray();
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;

    // Main thread: builds the menu, fills its slots from `sessions` and shows the icon. On failure
    // nothing is kept and no icon remains.
    core::Status build(const db::RecentTraySessions& sessions, const TrayIconSpec& icon);

    // Main thread: what a click on a menu item (of either menu) does.
    void on_menu_event(const std::string& id);
    void on_secondary_activate();

    // Any thread but the main one: refills the slots on the main thread and waits for it.
    core::Status refresh(const db::RecentTraySessions& sessions);

    // The slot state as the last build or refresh left it (for inspection).
    std::optional<TrayMenuState> menu_state() const;

private:
    core::Status build_steps(const db::RecentTraySessions& sessions, const TrayIconSpec& icon);
    core::Status apply_menu_update(const db::RecentTraySessions& sessions);
    void emit_tray_navigate(std::string_view action, const std::optional<std::string>& session_id);

    std::unique_ptr<TrayBackend> backend_;
    Env env_;
    mutable std::mutex mu_;
    std::optional<TrayMenuState> state_;
};

// The start-up step: builds the tray from the store's recent sessions (on the main thread) and
// hands `refresher` its rebuild; gives the tray, or null when there is none (a failure is logged).
// `backend` null: no tray on this desktop (reason in `why_none`).
std::shared_ptr<Tray> start_tray(std::shared_ptr<db::Pool> pool, TrayRefresher& refresher,
                                 std::unique_ptr<TrayBackend> backend, Tray::Env env, const TrayIconSpec& icon,
                                 std::string_view why_none = {});

// Reads the recent sessions and refills the tray's slots; with no tray it does nothing and
// succeeds. Fails with one of the tray texts above.
core::Status refresh_tray_recent_sessions(Tray* tray, db::Pool* pool);

// The embedded 32 x 32 RGBA application icon (4096 bytes).
std::string_view default_window_icon();
// The same picture as a 256 x 256 PNG, for the window.
std::string_view window_picture_png();
inline constexpr int kWindowIconSize = 32;

// A user-only folder for the tray's icon file: under $XDG_RUNTIME_DIR when it exists, else under
// `app_data_dir`.
core::Result<std::filesystem::path> tray_icon_dir(const std::filesystem::path& app_data_dir);

}  // namespace kestrune::desktop
