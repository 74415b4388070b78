#include "desktop/tray/tray.hpp"

#include <sys/stat.h>

#include <chrono>
#include <future>
#include <limits>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "core/unicode.hpp"
#include "desktop/tray_refresher.hpp"

namespace kestrune::desktop {
namespace tray_detail {
constexpr std::string_view kTarget = "kestrune_desktop_lib::tray";
constexpr std::string_view kStartupTarget = "kestrune_desktop_lib";
constexpr std::string_view kUntitled = "(untitled)";
constexpr std::string_view kRunningMark = "\u25CF ";
constexpr std::string_view kEllipsis = "\u2026";
// The main thread answers a refresh well within this unless it is gone or stuck.
constexpr std::chrono::seconds kRefreshLimit{10};

std::string slot_id(std::string_view prefix, std::size_t index) { return std::string(prefix) + std::to_string(index); }

// An optional "+", then one or more ASCII digits, the value fitting in 64 bits.
std::optional<uint64_t> parse_unsigned(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// One slot: its text, then its enabled state, then the session it stands for.
core::Status write_slot(TrayBackend& backend, TrayItem item, std::optional<std::string>& stored,
                        const TrayEntry* entry) {
    TRY(backend.set_text(item, entry ? entry->label : std::string(kEmptySlotText)));
    TRY(backend.set_enabled(item, entry != nullptr));
    stored = entry ? std::optional<std::string>(entry->session_id) : std::nullopt;
    return core::ok();
}

}  // namespace tray_detail

std::string tray_label(std::string_view title, bool running) {
    namespace d = tray_detail;
    std::string label = running ? std::string(d::kRunningMark) : std::string();
    const std::string_view trimmed = core::unicode::trim_unicode(title);
    if (trimmed.empty()) return label + std::string(d::kUntitled);
    label += core::unicode::truncate_chars(trimmed, kTrayLabelChars);
    if (core::unicode::char_count(trimmed) > kTrayLabelChars) label += d::kEllipsis;
    return label;
}

std::vector<TrayEntry> tray_entries(const db::RecentTraySessions& sessions) {
    std::vector<TrayEntry> entries;
    std::set<std::string_view> taken;
    auto take = [&](const std::vector<db::TraySessionRow>& rows, bool running) {
        for (const auto& row : rows) {
            if (entries.size() >= kTrayEntryLimit) return;
            if (!taken.insert(row.id).second) continue;
            entries.push_back(TrayEntry{row.id, tray_label(row.title, running)});
        }
    };
    take(sessions.running, true);
    take(sessions.recent, false);
    return entries;
}

std::optional<TraySlot> parse_tray_slot(std::string_view id) {
    TraySlotGroup group;
    if (id.starts_with(kTrayRecentPrefix)) {
        group = TraySlotGroup::recent;
        id.remove_prefix(kTrayRecentPrefix.size());
    } else if (id.starts_with(kTrayMorePrefix)) {
        group = TraySlotGroup::more;
        id.remove_prefix(kTrayMorePrefix.size());
    } else {
        return std::nullopt;
    }
    auto number = tray_detail::parse_unsigned(id);
    if (!number || *number >= kTraySlotsPerGroup) return std::nullopt;
    return TraySlot{group, static_cast<std::size_t>(*number)};
}

nlohmann::json tray_navigate_payload(std::string_view action, const std::optional<std::string>& session_id) {
    nlohmann::json payload = nlohmann::json::object();
    payload["action"] = std::string(action);
    if (session_id) payload["session_id"] = *session_id;
    return payload;
}

core::Status apply_recent_sessions_to_tray(TrayBackend& backend, TrayMenuState& state,
                                           const db::RecentTraySessions& sessions) {
    const auto entries = tray_entries(sessions);
    auto entry_at = [&](std::size_t n) { return n < entries.size() ? &entries[n] : nullptr; };
    for (std::size_t k = 0; k < kTraySlotsPerGroup; ++k)
        TRY(tray_detail::write_slot(backend, state.recent_items[k], state.recent_session_ids[k], entry_at(k)));
    for (std::size_t k = 0; k < kTraySlotsPerGroup; ++k)
        TRY(tray_detail::write_slot(backend, state.more_items[k], state.more_session_ids[k],
                                    entry_at(kTraySlotsPerGroup + k)));
    TRY(backend.set_enabled(state.more_menu, entries.size() > kTraySlotsPerGroup));
    return core::ok();
}

Tray::Tray(std::unique_ptr<TrayBackend> backend, Env env) : backend_(std::move(backend)), env_(std::move(env)) {}

Tray::~Tray() = default;

core::Status Tray::build(const db::RecentTraySessions& sessions, const TrayIconSpec& icon) {
    auto built = build_steps(sessions, icon);
    if (!built) backend_->discard();
    return built;
}

core::Status Tray::build_steps(const db::RecentTraySessions& sessions, const TrayIconSpec& icon) {
    TrayMenuState menu;
    auto& b = *backend_;
    const TrayItem caption = TRY(b.create_item("tray-header-recent", "Recent", false));
    for (std::size_t k = 0; k < kTraySlotsPerGroup; ++k)
        menu.recent_items[k] = TRY(b.create_item(tray_detail::slot_id(kTrayRecentPrefix, k), std::string(kEmptySlotText), false));
    for (std::size_t k = 0; k < kTraySlotsPerGroup; ++k)
        menu.more_items[k] = TRY(b.create_item(tray_detail::slot_id(kTrayMorePrefix, k), std::string(kEmptySlotText), false));
    menu.more_menu = TRY(b.create_submenu("tray-more", "More", false,
                                          std::vector<TrayItem>(menu.more_items.begin(), menu.more_items.end())));
    std::vector<TrayItem> top{caption};
    top.insert(top.end(), menu.recent_items.begin(), menu.recent_items.end());
    top.push_back(menu.more_menu);
    top.push_back(TRY(b.create_separator()));
    top.push_back(TRY(b.create_item(std::string(kTrayNewChatId), "New Chat", true)));
    top.push_back(TRY(b.create_separator()));
    top.push_back(TRY(b.create_item(std::string(kTrayExitId), "Exit", true)));
    TRY(apply_recent_sessions_to_tray(b, menu, sessions));
    if (icon.rgba.empty()) return core::fail(std::string(kNoWindowIconText));
    TrayHandlers handlers;
    handlers.on_menu = [this](const std::string& id) { on_menu_event(id); };
    handlers.on_secondary_activate = [this] { on_secondary_activate(); };
    TRY(b.create_icon(icon, top, std::move(handlers)));
    std::lock_guard lock(mu_);
    state_ = std::move(menu);
    return core::ok();
}

void Tray::on_menu_event(const std::string& id) {
    // Every tray click reaches the page as a menu event too, like the application menu's.
    if (env_.emit) env_.emit("menu-event", nlohmann::json(id));
    if (id == kTrayNewChatId) {
        if (env_.show_main_window) env_.show_main_window();
        emit_tray_navigate("new_chat", std::nullopt);
        return;
    }
    if (id == kTrayExitId) {
        if (env_.request_exit) env_.request_exit(0);
        return;
    }
    std::optional<std::string> session_id;
    {
        std::lock_guard lock(mu_);
        if (!state_) return;
        auto slot = parse_tray_slot(id);
        if (!slot) return;
        const auto& ids = slot->group == TraySlotGroup::recent ? state_->recent_session_ids : state_->more_session_ids;
        session_id = ids[slot->index];
    }
    // The lock is released before the window is touched or the page told.
    if (!session_id) return;
    if (env_.show_main_window) env_.show_main_window();
    emit_tray_navigate("open_session", session_id);
}

void Tray::on_secondary_activate() {
    if (env_.show_main_window) env_.show_main_window();
}

void Tray::emit_tray_navigate(std::string_view action, const std::optional<std::string>& session_id) {
    if (env_.emit) env_.emit(kTrayNavigateEvent, tray_navigate_payload(action, session_id));
}

core::Status Tray::apply_menu_update(const db::RecentTraySessions& sessions) {
    std::lock_guard lock(mu_);
    if (!state_) return core::fail(std::string(kTrayNotInitializedText));
    auto applied = apply_recent_sessions_to_tray(*backend_, *state_, sessions);
    if (!applied) return core::fail(std::string(kTraySlotsFailedText) + applied.error().full_text());
    return core::ok();
}

core::Status Tray::refresh(const db::RecentTraySessions& sessions) {
    // The promise travels with the queued work: work dropped unrun breaks it, which the wait sees.
    auto reply = std::make_shared<std::promise<core::Status>>();
    auto answer = reply->get_future();
    auto posted =
        backend_->post([this, sessions, reply = std::move(reply)] { reply->set_value(apply_menu_update(sessions)); });
    if (!posted) return core::fail(std::string(kTrayDispatchFailedText) + posted.error().full_text());
    const auto deadline = std::chrono::steady_clock::now() + tray_detail::kRefreshLimit;
    while (answer.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
        // Work queued on a loop that has ended never runs.
        if (!backend_->main_loop_alive()) return core::fail(std::string(kTrayDroppedText));
        if (std::chrono::steady_clock::now() >= deadline)
            return core::fail("tray menu refresh did not finish within 10 s");
    }
    try {
        return answer.get();
    } catch (const std::future_error&) {
        return core::fail(std::string(kTrayDroppedText));
    }
}

std::optional<TrayMenuState> Tray::menu_state() const {
    std::lock_guard lock(mu_);
    return state_;
}

std::shared_ptr<Tray> start_tray(std::shared_ptr<db::Pool> pool, TrayRefresher& refresher,
                                 std::unique_ptr<TrayBackend> backend, Tray::Env env, const TrayIconSpec& icon,
                                 std::string_view why_none) {
    namespace d = tray_detail;
    // A desktop without a tray (or a run without a window) is an ordinary state: said once, with
    // what happens instead. Only a tray that exists and still cannot be built is a failure.
    const bool has_window = static_cast<bool>(env.show_main_window);
    auto no_tray_line = [has_window](std::string_view reason) {
        core::log::info(d::kStartupTarget,
                        has_window
                            ? "no system tray; closing the window asks and quits (a choice to keep running, remembered "
                              "with a tray, minimises it instead)"
                            : "no system tray; running without a window, the interface is at the printed address",
                        {{"reason", std::string(reason)}});
    };
    if (!backend) {
        no_tray_line(why_none.empty() ? std::string_view("no system tray on this desktop") : why_none);
        return nullptr;
    }
    auto tray = std::make_shared<Tray>(std::move(backend), std::move(env));
    const auto sessions = pool ? db::load_recent_sessions(*pool) : db::RecentTraySessions{};
    if (auto built = tray->build(sessions, icon); !built) {
        const std::string error = built.error().full_text();
        if (error.starts_with(kNoTrayHostText)) {
            no_tray_line(error);
        } else {
            core::log::error(d::kStartupTarget,
                             "system tray initialization failed; falling back to plain close confirmation",
                             {{"error", error}});
        }
        return nullptr;
    }
    refresher.set_rebuild([tray, pool] { return refresh_tray_recent_sessions(tray.get(), pool.get()); });
    core::log::info(d::kStartupTarget, "system tray initialized");
    return tray;
}

core::Status refresh_tray_recent_sessions(Tray* tray, db::Pool* pool) {
    if (!tray) return core::ok();
    const auto sessions = pool ? db::load_recent_sessions(*pool) : db::RecentTraySessions{};
    return tray->refresh(sessions);
}

core::Result<std::filesystem::path> tray_icon_dir(const std::filesystem::path& app_data_dir) {
    std::error_code ec;
    std::filesystem::path base;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime && std::filesystem::is_directory(runtime, ec))
        base = runtime;
    else
        base = app_data_dir;
    const auto dir = base / "kestrune-tray";
    std::filesystem::create_directories(dir, ec);
    if (ec) return core::fail("cannot create the tray icon folder " + dir.string() + ": " + ec.message());
    // Only this user reads or replaces the icon the host shows.
    if (::chmod(dir.c_str(), 0700) != 0)
        return core::fail("cannot make the tray icon folder private: " + dir.string());
    return dir;
}

}  // namespace kestrune::desktop
