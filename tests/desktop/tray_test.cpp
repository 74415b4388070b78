// The tray's menu, its clicks and its refresh, on a recording backend and a real store.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "command_fixture.hpp"
#include "core/clock.hpp"
#include "db/pool.hpp"
#include "db/repository/recent_sessions.hpp"
#include "db/repository/session.hpp"
#include "desktop/commands/tray.hpp"
#include "desktop/state.hpp"
#include "desktop/tray/tray.hpp"
#include "desktop/tray_refresher.hpp"
#include "fake_tray_backend.hpp"
#include "support/log_capture.hpp"
#include "support/temp_store.hpp"

namespace kestrune::desktop {
namespace {

using nlohmann::json;
using tray_fakes::FakeTrayBackend;

// Each pair is a session id and its title. The lists are copied as given, duplicates included, so
// tests can put one session in both.
db::RecentTraySessions rows(std::vector<std::pair<std::string, std::string>> running,
                            std::vector<std::pair<std::string, std::string>> recent) {
    db::RecentTraySessions out;
    for (auto& [id, title] : running) out.running.push_back({id, title});
    for (auto& [id, title] : recent) out.recent.push_back({id, title});
    return out;
}

// n recent sessions "s0".."s<n-1>" titled "T0".."T<n-1>", none running.
db::RecentTraySessions recent_only(int n) {
    db::RecentTraySessions out;
    for (int i = 0; i < n; ++i) out.recent.push_back({"s" + std::to_string(i), "T" + std::to_string(i)});
    return out;
}

// n counts units, not bytes, so a character of several bytes is repeated whole.
std::string repeat(std::string_view unit, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += unit;
    return out;
}

// A label holds at most 28 characters of the title. The ellipsis and the running mark come on top
// of that: 29 letters give 28 letters plus the ellipsis, and a running session puts its mark and a
// space before them.
TEST(TrayLabelTest, TitlesAreTrimmedAndCutBetweenCharacters) {
    struct Case {
        std::string title;
        bool running;
        std::string label;
    };
    const std::string e = "\u2026";
    // White space is trimmed at both ends before the title is judged empty, which is why four
    // blanks read as "(untitled)". Blanks and underscores inside the title stay as they are.
    const std::vector<Case> cases = {
        {repeat("a", 28), false, repeat("a", 28)},
        {repeat("a", 29), false, repeat("a", 28) + e},
        {"    ", false, "(untitled)"},
        {"", false, "(untitled)"},
        {"  Plan  ", false, "Plan"},
        {"\t\u3000Plan\u00A0\n", false, "Plan"},  // Unicode white space, not only ASCII
        {"Plan", true, "\u25CF Plan"},
        {" \t ", true, "\u25CF (untitled)"},
        // 28 characters of three bytes each are shown whole; a 29th cuts after the 28th character.
        {repeat("\u8BA1", 28), false, repeat("\u8BA1", 28)},
        {repeat("\u8BA1", 29), true, "\u25CF " + repeat("\u8BA1", 28) + e},
        // Four-byte characters: 27 plain letters then emoji; the cut falls between characters.
        {repeat("x", 27) + "\U0001F680\U0001F680", false, repeat("x", 27) + "\U0001F680" + e},
        {"a_b __c", false, "a_b __c"},
    };
    for (const auto& c : cases) EXPECT_EQ(tray_label(c.title, c.running), c.label) << c.title;
}

TEST(TrayLabelTest, RunningRowsComeFirstEachSessionOnceAtMostTen) {
    // Both running sessions are listed again among the recent ones. They keep their marked rows at
    // the top and are skipped the second time, which leaves "c" as the one unmarked row.
    auto entries = tray_entries(rows({{"a", "A"}, {"b", "B"}}, {{"b", "B"}, {"c", "C"}, {"a", "A"}}));
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].label, "\u25CF A");
    EXPECT_EQ(entries[1].label, "\u25CF B");
    EXPECT_EQ(entries[2].session_id, "c");
    EXPECT_EQ(entries[2].label, "C");

    // Ten running rows fill the list; recent rows are not reached.
    db::RecentTraySessions many;
    for (int i = 0; i < 10; ++i) many.running.push_back({"r" + std::to_string(i), "R"});
    many.recent = recent_only(10).recent;
    auto ten = tray_entries(many);
    ASSERT_EQ(ten.size(), 10u);
    EXPECT_EQ(ten.back().session_id, "r9");
    // The limit also holds with nothing running: twelve recent sessions give ten rows.
    EXPECT_EQ(tray_entries(recent_only(12)).size(), 10u);
}

TEST(TraySlotTest, SlotRemaindersAreUnsignedDecimalsBelowFive) {
    struct Case {
        std::string id;
        std::optional<std::pair<TraySlotGroup, std::size_t>> slot;
    };
    const auto recent = TraySlotGroup::recent;
    const auto more = TraySlotGroup::more;
    // What follows the group is one optional plus sign and ASCII digits, with any leading zeros,
    // and its value must be below five. The long numbers guard against wrap-around:
    // 18446744073709551616 is 2 to the 64th, which would become 0 in 64 bits and wrongly name the
    // first slot.
    const std::vector<Case> cases = {
        {"tray-slot-recent-0", std::pair{recent, 0u}},
        {"tray-slot-recent-4", std::pair{recent, 4u}},
        {"tray-slot-more-2", std::pair{more, 2u}},
        {"tray-slot-recent-+1", std::pair{recent, 1u}},
        {"tray-slot-more-01", std::pair{more, 1u}},
        {"tray-slot-recent-00000000000000000000000003", std::pair{recent, 3u}},
        {"tray-slot-recent-5", std::nullopt},
        {"tray-slot-recent--1", std::nullopt},
        {"tray-slot-recent-1a", std::nullopt},
        {"tray-slot-recent- 1", std::nullopt},
        {"tray-slot-recent-", std::nullopt},
        {"tray-slot-recent-+", std::nullopt},
        {"tray-slot-recent-++1", std::nullopt},
        {"tray-slot-recent-1234567890123456789012345", std::nullopt},
        {"tray-slot-more-18446744073709551615", std::nullopt},
        {"tray-slot-more-18446744073709551616", std::nullopt},
        {"tray-slot-recent-\u0661", std::nullopt},  // Arabic-Indic one: not an ASCII digit
        {"tray-slot-other-1", std::nullopt},
        {"tray-header-recent", std::nullopt},
        {"quit_app", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = parse_tray_slot(c.id);
        // This must stop the test on a mismatch, since the lines below read the expected slot
        // without checking that it is there.
        ASSERT_EQ(got.has_value(), c.slot.has_value()) << c.id;
        if (got) {
            EXPECT_EQ(got->group, c.slot->first) << c.id;
            EXPECT_EQ(got->index, c.slot->second) << c.id;
        }
    }
}

TEST(TraySlotTest, NavigationPayloads) {
    // Without a session the session_id key is left out altogether, not sent as null.
    EXPECT_EQ(tray_navigate_payload("new_chat", std::nullopt).dump(), R"({"action":"new_chat"})");
    EXPECT_EQ(tray_navigate_payload("open_session", std::string("0190f1e2-aaaa-7bbb-8ccc-000000000001")).dump(),
              R"({"action":"open_session","session_id":"0190f1e2-aaaa-7bbb-8ccc-000000000001"})");
}

// A built tray on the recording backend, with what it shows and sends.
class TrayFixture : public ::testing::Test {
protected:
    // The record is shared with the backend, so a test can still read and arrange it after the
    // backend itself has been handed to the tray.
    TrayFixture() : record(std::make_shared<FakeTrayBackend::Record>()) {}

    // The three callbacks write to one list, so a test can check the order between an event, the
    // window being shown and an exit. The backend gets the record that is current at this call; a
    // test that wants a fresh one must replace it first.
    std::unique_ptr<Tray> make_tray() {
        Tray::Env env;
        env.emit = [this](std::string_view name, const json& payload) {
            std::lock_guard lock(mu);
            sent.push_back(json{{"event", name}, {"payload", payload}});
        };
        env.show_main_window = [this] {
            std::lock_guard lock(mu);
            sent.push_back(json{{"event", "show"}});
        };
        env.request_exit = [this](int code) {
            std::lock_guard lock(mu);
            sent.push_back(json{{"event", "exit"}, {"payload", code}});
        };
        return std::make_unique<Tray>(std::make_unique<FakeTrayBackend>(record), std::move(env));
    }

    // Returned by value, so a test can spoil its own copy, for example by emptying the pixels.
    TrayIconSpec icon() const {
        return TrayIconSpec{std::string(kTrayId), std::string(kTrayTitle), default_window_icon(), kWindowIconSize, {}};
    }

    // Reading also empties the list, so each check sees only what was sent since the one before.
    std::vector<json> take_sent() {
        std::lock_guard lock(mu);
        return std::exchange(sent, {});
    }

    std::shared_ptr<FakeTrayBackend::Record> record;
    // Guards sent, which the tray's callbacks write and take_sent empties.
    std::mutex mu;
    std::vector<json> sent;
};

TEST_F(TrayFixture, EmptyStoreGivesTheFullMenuWithDisabledSlots) {
    auto tray = make_tray();
    ASSERT_TRUE(tray->build({}, icon()));
    // Each line is the item's id, its text and whether it can be clicked; two leading blanks mean
    // it sits in the submenu and three dashes are a separator. All ten slots are there even with
    // no sessions, showing a dash and disabled, so a later refresh has items to fill.
    const std::vector<std::string> expected = {
        "tray-header-recent Recent [off]",
        "tray-slot-recent-0 \u2014 [off]",
        "tray-slot-recent-1 \u2014 [off]",
        "tray-slot-recent-2 \u2014 [off]",
        "tray-slot-recent-3 \u2014 [off]",
        "tray-slot-recent-4 \u2014 [off]",
        "tray-more More [off]",
        "  tray-slot-more-0 \u2014 [off]",
        "  tray-slot-more-1 \u2014 [off]",
        "  tray-slot-more-2 \u2014 [off]",
        "  tray-slot-more-3 \u2014 [off]",
        "  tray-slot-more-4 \u2014 [off]",
        "---",
        "tray-new-chat New Chat [on]",
        "---",
        "tray-exit Exit [on]",
    };
    EXPECT_EQ(record->lines(), expected);
    ASSERT_TRUE(record->icon);
    EXPECT_EQ(record->icon->id, "kestrune-tray");
    EXPECT_EQ(record->icon->title, "Kestrune");
    // The icon is 32 by 32 pixels with four bytes each, 4096 bytes in all.
    EXPECT_EQ(record->icon->rgba.size(), 32u * 32u * 4u);
    // The menu state exists only after a successful build, even when no slot holds a session.
    ASSERT_TRUE(tray->menu_state());
}

TEST_F(TrayFixture, SlotsAreFilledOnBothSidesOfTheFiveAndTenEntryBounds) {
    struct Case {
        int sessions;
        int filled_recent;
        int filled_more;
        bool more_enabled;
    };
    // The rows sit on both sides of each bound. Five sessions fill the first group and leave the
    // submenu disabled; the sixth goes to its first slot and enables it; past ten, the rest are
    // not shown.
    for (const Case& c : std::vector<Case>{{0, 0, 0, false}, {3, 3, 0, false}, {5, 5, 0, false}, {6, 5, 1, true},
                                           {9, 5, 4, true}, {10, 5, 5, true}, {12, 5, 5, true}}) {
        // A new record for each case, put in place before make_tray, so no items of the previous
        // menu are left to be found.
        record = std::make_shared<FakeTrayBackend::Record>();
        auto tray = make_tray();
        ASSERT_TRUE(tray->build(recent_only(c.sessions), icon()));
        auto state = tray->menu_state();
        ASSERT_TRUE(state);
        for (int k = 0; k < 5; ++k) {
            auto slot = record->item("tray-slot-recent-" + std::to_string(k));
            const bool filled = k < c.filled_recent;
            EXPECT_EQ(slot.enabled, filled) << c.sessions << " recent " << k;
            EXPECT_EQ(slot.text, filled ? "T" + std::to_string(k) : "\u2014") << c.sessions << " recent " << k;
            // The stored ids must follow the visible texts, because a click finds its session by
            // slot position and not by the label.
            EXPECT_EQ(state->recent_session_ids[k], filled ? std::optional<std::string>("s" + std::to_string(k)) : std::nullopt);
            auto more = record->item("tray-slot-more-" + std::to_string(k));
            const bool more_filled = k < c.filled_more;
            EXPECT_EQ(more.enabled, more_filled) << c.sessions << " more " << k;
            // The submenu continues the count of the first group, so its slot k shows session 5 +
            // k: slot 0 has "T5".
            EXPECT_EQ(more.text, more_filled ? "T" + std::to_string(5 + k) : "\u2014") << c.sessions << " more " << k;
            EXPECT_EQ(state->more_session_ids[k],
                      more_filled ? std::optional<std::string>("s" + std::to_string(5 + k)) : std::nullopt);
        }
        EXPECT_EQ(record->item("tray-more").enabled, c.more_enabled) << c.sessions;
    }
}

TEST_F(TrayFixture, ARefreshEmptiesSlotsThatNoLongerHoldASession) {
    auto tray = make_tray();
    // Eight sessions fill the five recent slots and the first three of the submenu, where s7 sits
    // in slot 2.
    ASSERT_TRUE(tray->build(recent_only(8), icon()));
    // The session s7 comes in both lists and counts once, so two rows remain: s7 moves from the
    // submenu to the top, and s1 follows it.
    ASSERT_TRUE(tray->refresh(rows({{"s7", "Seven"}}, {{"s7", "Seven"}, {"s1", "One"}})));
    EXPECT_EQ(record->item("tray-slot-recent-0").text, "\u25CF Seven");
    EXPECT_EQ(record->item("tray-slot-recent-1").text, "One");
    EXPECT_FALSE(record->item("tray-slot-recent-2").enabled);
    EXPECT_FALSE(record->item("tray-more").enabled);
    EXPECT_EQ(record->item("tray-slot-more-2").text, "\u2014");
    // The stored id has to go along with the text, or a click on the emptied slot would still open
    // s7.
    EXPECT_FALSE(tray->menu_state()->more_session_ids[2]);
}

TEST_F(TrayFixture, ClicksShowTheWindowAndNavigate) {
    auto tray = make_tray();
    // Before the menu exists a slot click does nothing beyond the menu event.
    tray->on_menu_event("tray-slot-recent-0");
    EXPECT_EQ(take_sent(), (std::vector<json>{{{"event", "menu-event"}, {"payload", "tray-slot-recent-0"}}}));

    // With eight sessions, submenu slot 2 is session 5 + 2 = s7, the last one, and slots 3 and 4
    // are empty.
    ASSERT_TRUE(tray->build(recent_only(8), icon()));
    struct Case {
        std::string id;
        std::vector<json> sent;
    };
    auto menu = [](const std::string& id) { return json{{"event", "menu-event"}, {"payload", id}}; };
    auto open = [](const std::string& session) {
        return json{{"event", "kestrune://tray-navigate"}, {"payload", {{"action", "open_session"}, {"session_id", session}}}};
    };
    const json show = {{"event", "show"}};
    // The expected lists are in order. The raw menu event comes first for any id, known or not;
    // then the window is shown, and only then does the navigation go out. Slot ids are read by
    // their number, so "02" and "+1" work like "2" and "1".
    const std::vector<Case> cases = {
        {"tray-new-chat", {menu("tray-new-chat"), show, {{"event", "kestrune://tray-navigate"}, {"payload", {{"action", "new_chat"}}}}}},
        {"tray-slot-recent-0", {menu("tray-slot-recent-0"), show, open("s0")}},
        {"tray-slot-recent-+1", {menu("tray-slot-recent-+1"), show, open("s1")}},
        {"tray-slot-more-2", {menu("tray-slot-more-2"), show, open("s7")}},
        {"tray-slot-more-02", {menu("tray-slot-more-02"), show, open("s7")}},
        // Empty slots, malformed or out-of-range remainders, captions and the application menu's ids.
        {"tray-slot-more-3", {menu("tray-slot-more-3")}},
        {"tray-slot-more-4", {menu("tray-slot-more-4")}},
        {"tray-slot-recent-5", {menu("tray-slot-recent-5")}},
        {"tray-slot-recent--1", {menu("tray-slot-recent--1")}},
        {"tray-slot-recent-1a", {menu("tray-slot-recent-1a")}},
        {"tray-slot-recent-", {menu("tray-slot-recent-")}},
        {"tray-slot-recent-1234567890123456789012345", {menu("tray-slot-recent-1234567890123456789012345")}},
        {"tray-header-recent", {menu("tray-header-recent")}},
        {"quit_app", {menu("quit_app")}},
        {"tray-exit", {menu("tray-exit"), {{"event", "exit"}, {"payload", 0}}}},
    };
    for (const auto& c : cases) {
        // The tray sends everything before this call returns, which is why the list can be read
        // right after it without waiting.
        tray->on_menu_event(c.id);
        EXPECT_EQ(take_sent(), c.sent) << c.id;
    }
    // The icon's secondary activation only brings the window forward.
    record->handlers.on_secondary_activate();
    EXPECT_EQ(take_sent(), std::vector<json>{show});
}

TEST_F(TrayFixture, ABuildThatFailsKeepsNothing) {
    struct Case {
        std::string name;
        std::function<void(FakeTrayBackend::Record&, TrayIconSpec&)> arrange;
        std::string error;
    };
    // The cases fail at different stages: the icon has no pixels, the icon is refused by the
    // backend, and a slot text cannot be set. All must leave the same clean state behind.
    const std::vector<Case> cases = {
        {"no icon", [](auto&, TrayIconSpec& spec) { spec.rgba = {}; }, "asset not found: default window icon"},
        {"no host", [](FakeTrayBackend::Record& r, auto&) { r.fail_icon = true; }, "no system tray host"},
        {"slot update", [](FakeTrayBackend::Record& r, auto&) { r.fail_set_text_at = 3; }, "menu item is gone"},
    };
    for (const auto& c : cases) {
        record = std::make_shared<FakeTrayBackend::Record>();
        auto tray = make_tray();
        // The spec is made anew for each case, so pixels emptied by one do not carry over to the
        // next.
        auto spec = icon();
        c.arrange(*record, spec);
        auto built = tray->build(recent_only(2), spec);
        ASSERT_FALSE(built) << c.name;
        // A build passes the backend's text on unchanged; a refresh that fails in the same way
        // puts its own words in front.
        EXPECT_EQ(built.error().full_text(), c.error) << c.name;
        EXPECT_FALSE(tray->menu_state()) << c.name;
        // One discard is expected even when the icon is missing, so the clean-up does not depend
        // on how far the build got.
        EXPECT_EQ(record->discards, 1) << c.name;
        EXPECT_TRUE(record->items.empty()) << c.name;
        EXPECT_FALSE(record->icon) << c.name;
        // A click then finds no menu.
        tray->on_menu_event("tray-slot-recent-0");
        // The one message is the plain menu event. With no menu state the slot has no session, so
        // neither the window nor a navigation follows.
        EXPECT_EQ(take_sent().size(), 1u) << c.name;
    }
}

TEST_F(TrayFixture, RefreshFailuresReadAsTheirTexts) {
    struct Case {
        std::string name;
        bool build;
        std::function<void(FakeTrayBackend::Record&)> arrange;
        std::string error;
    };
    // The texts tell apart where the refresh was lost: before there was a menu, inside the update,
    // when the work was handed to the main thread, or after it was accepted but never run. The
    // last two differ because refused work is reported by the loop, while dropped work is noticed
    // by its missing result.
    const std::vector<Case> cases = {
        {"before the menu exists", false, [](auto&) {}, "tray menu not initialized"},
        {"a slot update fails", true, [](FakeTrayBackend::Record& r) { r.fail_set_text_at = 2; },
         "update tray menu slots failed: menu item is gone"},
        {"the loop refuses the work", true, [](FakeTrayBackend::Record& r) { r.refuse_posts = true; },
         "dispatch tray menu refresh to main thread failed: the event loop is not running"},
        {"the work is dropped unrun", true, [](FakeTrayBackend::Record& r) { r.drop_posts = true; },
         "tray menu refresh dropped before completion"},
    };
    for (const auto& c : cases) {
        record = std::make_shared<FakeTrayBackend::Record>();
        auto tray = make_tray();
        // The first case skips the build on purpose, since a missing menu is the failure it wants.
        if (c.build) {
            ASSERT_TRUE(tray->build(recent_only(3), icon())) << c.name;
        }
        {
            // The fault is set after the build, which has to succeed first, and under the record's
            // lock because the backend may read these fields on another thread.
            std::lock_guard lock(record->mu);
            c.arrange(*record);
        }
        auto refreshed = tray->refresh(recent_only(1));
        ASSERT_FALSE(refreshed) << c.name;
        EXPECT_EQ(refreshed.error().full_text(), c.error) << c.name;
    }
}

// The store side: which rows the two queries give, on a real migrated store.
class RecentSessionsTest : public ::testing::Test {
protected:
    // A fatal check in SetUp keeps the test body from running on a store that did not open.
    void SetUp() override { ASSERT_TRUE(store.ok()) << store.error(); }

    // The three times are set alike, so the one number decides where the session stands in the
    // recent list.
    db::Session session(const std::string& title, int64_t recency) {
        db::NewSession input;
        input.title = title;
        input.created_at_ms = input.updated_at_ms = input.recency_at_ms = recency;
        auto made = db::create_session(store.pool(), input);
        EXPECT_TRUE(made) << (made ? "" : made.error().full_text());
        return *made;
    }

    // Raw SQL reaches states that the tests need but do not get through the repository calls, such
    // as a title of bytes or a renamed table.
    void exec(const std::string& sql) {
        auto done = store.pool().with([&](db::Conn& c) { return c.exec_script(sql); });
        ASSERT_TRUE(done) << sql << ": " << done.error().full_text();
    }

    // This changes the root thread and leaves the session's own recency alone, so a test can order
    // the running list and the recent list independently.
    void set_running(const db::Session& s, int64_t thread_recency) {
        exec("UPDATE threads SET status = 'running', recency_at_ms = " + std::to_string(thread_recency) +
             " WHERE id = '" + *s.root_thread_id + "'");
    }

    // The running and the recent list have the same row type, so one helper serves both.
    static std::vector<std::string> titles(const std::vector<db::TraySessionRow>& list) {
        std::vector<std::string> out;
        for (const auto& row : list) out.push_back(row.title);
        return out;
    }

    test::TempStore store;
};

TEST_F(RecentSessionsTest, RunningAndRecentListsFollowTheirOrderAndLimits) {
    std::vector<db::Session> made;
    // Recency runs from 1000 for S0 to 1011 for S11, so a higher number in the title means a newer
    // session.
    for (int i = 0; i < 12; ++i) made.push_back(session("S" + std::to_string(i), 1000 + i));
    // By their root threads alone S4 would lead, 6000 against 5000. The second thread added to S2
    // below has 7000 and turns the order round.
    set_running(made[2], 5000);
    set_running(made[4], 6000);
    // A second running thread of one session lists it once, by its newest thread.
    auto sub = db::insert_subagent_thread(store.pool(), made[2].id, *made[2].root_thread_id, std::nullopt,
                                          std::nullopt);
    ASSERT_TRUE(sub) << sub.error().full_text();
    exec("UPDATE threads SET status = 'running', recency_at_ms = 7000 WHERE id = '" + sub->id + "'");
    // S11 is the newest session, so if the deleted flag were ignored it would head the recent list
    // and push S1 out of the ten.
    exec("UPDATE sessions SET is_deleted = 1 WHERE id = '" + made[11].id + "'");
    exec("UPDATE sessions SET is_archived = 1 WHERE id = '" + made[10].id + "'");

    // S2 and S4 come back in both lists. The queries do not remove such doubles; tray_entries does
    // that when it makes the rows.
    auto got = db::load_recent_sessions(store.pool());
    EXPECT_EQ(titles(got.running), (std::vector<std::string>{"S2", "S4"}));
    // Ten rows, newest first: the deleted session is left out, the archived one is not.
    EXPECT_EQ(titles(got.recent),
              (std::vector<std::string>{"S10", "S9", "S8", "S7", "S6", "S5", "S4", "S3", "S2", "S1"}));
}

TEST_F(RecentSessionsTest, UnreadableRowsAndFailingQueriesLeaveRowsOut) {
    auto a = session("Alpha", 1000);
    auto b = session("Beta", 2000);
    // A running thread puts Beta into both lists, so each query has a good row to keep.
    set_running(b, 3000);
    // A title stored as bytes is not text: that row is skipped, the others stay.
    exec("UPDATE sessions SET title = x'00ff' WHERE id = '" + a.id + "'");
    // The load has no error to return: what cannot be read is simply missing from the lists, so a
    // damaged row does not cost the tray its menu.
    auto got = db::load_recent_sessions(store.pool());
    EXPECT_EQ(titles(got.recent), std::vector<std::string>{"Beta"});
    EXPECT_EQ(titles(got.running), std::vector<std::string>{"Beta"});

    // Without the threads table the running query fails: an empty list, the recent one unharmed.
    exec("ALTER TABLE threads RENAME TO threads_elsewhere");
    // The two queries fail separately. The recent one reads no threads, so the menu can still list
    // sessions when the running ones are unknown.
    got = db::load_recent_sessions(store.pool());
    EXPECT_TRUE(got.running.empty());
    EXPECT_EQ(titles(got.recent), std::vector<std::string>{"Beta"});
}

// The two commands over a real store, with and without a tray.
class TrayCommandsTest : public StoreCommandFixture {
protected:
    void prepare() override { register_tray(dispatcher); }

    // The tray goes through start_tray, as in the program, so the menu is built from the store and
    // the refresher is connected to it. Only emit is given a function, because the tests that use
    // this do not click.
    void install_tray() {
        Tray::Env env;
        env.emit = [](std::string_view, const json&) {};
        state.set_tray(start_tray(
            state.pool, *state.tray_refresher, std::make_unique<FakeTrayBackend>(record), std::move(env),
            TrayIconSpec{std::string(kTrayId), std::string(kTrayTitle), default_window_icon(), kWindowIconSize, {}}));
    }

    // All three times get the same value; the session with the highest one takes the first slot.
    void add_session(const std::string& title, int64_t recency) {
        db::NewSession input;
        input.title = title;
        input.created_at_ms = input.updated_at_ms = input.recency_at_ms = recency;
        ASSERT_TRUE(db::create_session(store.pool(), input));
    }

    // Shared with the backend, which start_tray takes over, so the tests can still look at the
    // menu and arrange faults.
    std::shared_ptr<FakeTrayBackend::Record> record = std::make_shared<FakeTrayBackend::Record>();
};

TEST_F(TrayCommandsTest, CommandsFollowTheCommandTable) {
    expect_declared_as_command_table({"get_tray_status", "refresh_tray_menu"});
}

TEST_F(TrayCommandsTest, WithoutATrayEveryRefreshSucceedsAndReadsNothing) {
    test::LogCapture log;
    // A null backend means that there is no tray to start, and the last argument is the reason
    // that appears in the log line.
    state.set_tray(start_tray(state.pool, *state.tray_refresher, nullptr, {}, {}, "no display: running headless"));
    // No tray is an ordinary state: one INFO line saying what happens instead, no error.
    EXPECT_EQ(log.count(" INFO kestrune_desktop_lib: no system tray; running without a window, the interface is at "
                        "the printed address reason=\"no display: running headless\""),
              1u);
    EXPECT_EQ(log.count("ERROR"), 0u);
    EXPECT_EQ(ok_value("get_tray_status"), json({{"available", false}}));
    // The store is not even looked at: a broken store changes nothing.
    store.close();
    // The closed store would make a real refresh fail, so the null reply shows that the command
    // returns before it reads anything.
    EXPECT_EQ(ok_value("refresh_tray_menu"), json(nullptr));
}

TEST_F(TrayCommandsTest, ADesktopWithoutATrayHostIsSaidOnceAtInfoAndARealFailureIsAnError) {
    struct Case {
        std::string name;
        bool no_host;
        std::string expected;
        std::string level;
    };
    // Both cases end without a tray and differ in what is said. A desktop with no tray host is
    // expected on some systems and gets a line at INFO; a missing icon is a defect of the program
    // and gets an ERROR.
    const std::vector<Case> cases = {
        {"no host", true,
         "no system tray; closing the window asks and quits (a choice to keep running, remembered with a tray, "
         "minimises it instead) reason=\"no system tray host\"",
         " INFO"},
        {"no icon", false,
         "system tray initialization failed; falling back to plain close confirmation "
         "error=\"asset not found: default window icon\"",
         "ERROR"},
    };
    for (const auto& c : cases) {
        record = std::make_shared<FakeTrayBackend::Record>();
        // Without a host the backend refuses the icon. In the other case the backend works, and
        // the empty pixels passed below make the build fail.
        record->fail_icon = c.no_host;
        Tray::Env env;
        env.emit = [](std::string_view, const json&) {};
        env.show_main_window = [] {};
        // The capture starts before start_tray and is new for each case, so the counts cover
        // exactly one start.
        test::LogCapture log;
        state.set_tray(start_tray(state.pool, *state.tray_refresher, std::make_unique<FakeTrayBackend>(record),
                                  std::move(env),
                                  TrayIconSpec{std::string(kTrayId),
                                               std::string(kTrayTitle),
                                               c.no_host ? default_window_icon() : std::string_view(),
                                               kWindowIconSize,
                                               {}}));
        EXPECT_EQ(log.count(c.level + " kestrune_desktop_lib: " + c.expected), 1u) << c.name << "\n" << log.text();
        // One line break means one log line in all, so the failure is not also reported by a lower
        // layer in other words.
        EXPECT_EQ(log.count("\n"), 1u) << c.name << "\n" << log.text();
        // This flag must stay false in both cases, even though a backend was supplied.
        EXPECT_FALSE(state.tray_available.load()) << c.name;
    }
}

TEST_F(TrayCommandsTest, RefreshReadsTheStoreIntoTheSlots) {
    // Added before the tray starts, so the first build already has a row to show.
    add_session("First", 1000);
    test::LogCapture log;
    install_tray();
    EXPECT_EQ(log.count("system tray initialized"), 1u);
    EXPECT_EQ(ok_value("get_tray_status"), json({{"available", true}}));
    // Built from the store at once.
    EXPECT_EQ(record->item("tray-slot-recent-0").text, "First");

    // The higher recency puts this session into slot 0 and moves First down to slot 1.
    add_session("Second", 2000);
    EXPECT_EQ(ok_value("refresh_tray_menu"), json(nullptr));
    EXPECT_EQ(record->item("tray-slot-recent-0").text, "Second");
    EXPECT_EQ(record->item("tray-slot-recent-1").text, "First");

    // The command answers the refresh's own error text.
    {
        // The backend may read this field on another thread, so it is changed under the lock.
        std::lock_guard lock(record->mu);
        record->fail_set_text_at = 1;
    }
    EXPECT_EQ(error_of("refresh_tray_menu", json::object()), "update tray menu slots failed: menu item is gone");
}

TEST_F(TrayCommandsTest, ABurstOfRequestsGivesOneRebuildHalfASecondAfterTheFirst) {
    install_tray();
    // The baseline is read after the install, because the first build has already set slot texts.
    // The lambda releases the lock before the requests start. One later refill adds ten texts,
    // five in each group, whether the slots hold sessions or not; two rebuilds would add twenty.
    const int updates_before = [&] {
        std::lock_guard lock(record->mu);
        return record->updates;
    }();
    // Read before the first request, so the measured time can only be longer than the true delay,
    // and the lower bound at the end cannot fail through a slow machine.
    const auto first = core::system_clock().steady_now();
    // The wait below is for a count relative to this one, so earlier rebuilds do not matter.
    const auto rebuilds_before = state.tray_refresher->delayed_rebuilds();
    for (int i = 0; i < 200; ++i) state.tray_refresher->request();
    // The sixty seconds are there for a machine under load; the wait ends as soon as the rebuild
    // is counted.
    ASSERT_TRUE(state.tray_refresher->wait_delayed_rebuilds(rebuilds_before + 1, std::chrono::seconds(60)));
    const auto rebuilt = core::system_clock().steady_now();
    // Two hundred requests have led to a single rebuild: those that come while one is pending join
    // it and do not queue another.
    EXPECT_EQ(state.tray_refresher->delayed_rebuilds(), rebuilds_before + 1);
    {
        std::lock_guard lock(record->mu);
        // One refill: ten slot texts.
        EXPECT_EQ(record->updates - updates_before, 10);
    }
    // Never earlier than the delay after the first request (the burst itself may take a while
    // on a loaded machine, so the end of the burst bounds nothing).
    EXPECT_GE(rebuilt - first, TrayRefresher::kDelay);
}

TEST_F(TrayCommandsTest, AFailingDelayedRefreshIsLoggedAtDebug) {
    install_tray();
    {
        // The refusal is set after the install, since the build must succeed for there to be a
        // menu to refresh.
        std::lock_guard lock(record->mu);
        record->refuse_posts = true;
    }
    // The capture has to be opened at debug level, or the line looked for below would be filtered
    // out.
    test::LogCapture log("debug");
    const auto before = state.tray_refresher->delayed_rebuilds();
    state.tray_refresher->request();
    // A rebuild is counted even when its refresh fails, otherwise this wait would run into its
    // limit.
    ASSERT_TRUE(state.tray_refresher->wait_delayed_rebuilds(before + 1, std::chrono::seconds(60)));
    // A delayed refresh has no caller to answer, so its error goes to the log. The checks look for
    // one line with the message, the tray's target and the same error text a direct refresh
    // returns.
    EXPECT_EQ(log.count("throttled tray refresh failed"), 1u) << log.text();
    EXPECT_EQ(log.count("kestrune_desktop_lib::tray"), 1u) << log.text();
    EXPECT_EQ(log.count("dispatch tray menu refresh to main thread failed: the event loop is not running"), 1u);
}

}  // namespace
}  // namespace kestrune::desktop
