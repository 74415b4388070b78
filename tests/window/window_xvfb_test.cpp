// The real binary with its GTK window on a private Xvfb display managed by openbox: the window is
// driven through the bridge and inspected from outside with xdotool, xprop and wmctrl.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/app_process.hpp"
#include "support/bridge_call.hpp"
#include "support/temp_dir.hpp"
#include "xvfb_support.hpp"

extern char** environ;

namespace kestrune::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using xvfb::Display;
using xvfb::EventReader;
using xvfb::eventually;
using xvfb::on_path;
using xvfb::kScreenHeight;
using xvfb::kScreenWidth;
using xvfb::spawn;

constexpr const char* kTitle = "Kestrune \u2014 Agent Client";

struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
};

class WindowXvfbTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto& display = Display::get();
        if (!display.ok()) GTEST_SKIP() << display.skip_reason();
        // A stand-in for the desktop's opener: records what it was asked to open.
        bin_ = std::make_unique<TempDir>("kestrune-opener");
        opened_file_ = bin_->path() / "opened.txt";
        std::ofstream script(bin_->path() / "xdg-open");
        script << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened_file_.string() << "'\n";
        script.close();
        fs::permissions(bin_->path() / "xdg-open", fs::perms::owner_all);
    }

    // Starts the app. Unless told otherwise it shows a plain page of ours, so the interface's own
    // window calls (its lock screen asks for the small layout) do not race the test's.
    void start(AppProcessOptions options = {}, bool real_interface = false) {
        if (!real_interface && !options.env.contains("KESTRUNE_WEB_DIR")) {
            page_ = std::make_unique<TempDir>("kestrune-page");
            std::ofstream(page_->path() / "index.html")
                << "<!doctype html><html><body style=\"margin:0;background:#f4f4f4\">"
                   "<textarea id=\"t\" style=\"width:90%;height:200px\">plain page</textarea></body></html>";
            options.env["KESTRUNE_WEB_DIR"] = page_->path().string();
        }
        options.env["DISPLAY"] = Display::get().name();
        options.env["KESTRUNE_HEADLESS"] = "0";
        options.env["PATH"] = bin_->path().string() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "");
        options.env["NO_AT_BRIDGE"] = "1";
        auto started = AppProcess::start(std::move(options));
        ASSERT_TRUE(started.has_value()) << started.error().full_text();
        app_ = std::move(*started);
        events_ = std::make_unique<EventReader>(app_->port(), app_->token());
        ASSERT_TRUE(events_->wait_connected());
        ASSERT_TRUE(eventually([&] { return !window_id().empty(); }, 30s)) << "the window never appeared\n"
                                                                           << app_->output();
        main_id_ = window_id();
    }

    void TearDown() override {
        events_.reset();
        if (app_) app_->stop();
    }

    std::string x(const std::string& command, int* status = nullptr) { return Display::get().run(command, status); }

    // The visible (mapped) window of the app, by its process id.
    std::string window_id() {
        std::string out = x("xdotool search --onlyvisible --pid " + std::to_string(app_->pid()));
        std::stringstream lines(out);
        std::string id;
        std::string found;
        while (std::getline(lines, id))
            if (!id.empty() && x("xdotool getwindowname " + id).find("Kestrune") != std::string::npos) found = id;
        return found;
    }
    // The app's window as found at start, mapped or not.
    std::string any_window_id() { return main_id_; }

    Geometry geometry(const std::string& id) {
        Geometry g;
        std::string out = x("xdotool getwindowgeometry --shell " + id);
        std::stringstream lines(out);
        std::string line;
        while (std::getline(lines, line)) {
            auto eq = line.find('=');
            if (eq == std::string::npos) continue;
            int v = std::atoi(line.c_str() + eq + 1);
            auto key = line.substr(0, eq);
            if (key == "X") g.x = v;
            if (key == "Y") g.y = v;
            if (key == "WIDTH") g.width = v;
            if (key == "HEIGHT") g.height = v;
        }
        return g;
    }
    bool has_size(int w, int h) {
        const bool ok = eventually([&] {
            auto id = window_id();
            if (id.empty()) return false;
            auto g = geometry(id);
            return g.width == w && g.height == h;
        });
        if (!ok) {
            const auto id = any_window_id();
            ADD_FAILURE() << "window " << id << " is not " << w << "x" << h << ":\n"
                          << x("xwininfo -id " + id) << x("xprop -id " + id + " WM_NORMAL_HINTS _NET_WM_STATE");
        }
        return ok;
    }
    std::string net_state(const std::string& id) { return x("xprop -id " + id + " _NET_WM_STATE"); }

    json invoke_ok(const std::string& command, const json& args = json::object()) {
        return test::bridge_call_expect(*app_, command, args);
    }
    std::string invoke_error(const std::string& command, const json& args) {
        auto doc = test::bridge_call_expect(*app_, command, args, 400);
        return doc.is_object() ? doc.value("error", "") : doc.dump();
    }
    // Presses the left button at (px, py) and moves the pointer by (dx, dy), nudging it until the
    // window answers (the window manager takes the pointer a while after the press), then lets go.
    void drag_pointer(int px, int py, int dx, int dy) {
        const auto before = geometry(main_id_);
        x("xdotool mousemove " + std::to_string(px) + " " + std::to_string(py) + " mousedown 1");
        int nudge = 0;
        eventually([&] {
            nudge = 1 - nudge;
            x("xdotool mousemove " + std::to_string(px + dx - nudge) + " " + std::to_string(py + dy));
            const auto now = geometry(main_id_);
            return now.width != before.width || now.height != before.height;
        }, 3s);
        x("xdotool mousemove " + std::to_string(px + dx) + " " + std::to_string(py + dy));
        std::this_thread::sleep_for(300ms);
        x("xdotool mouseup 1");
    }
    std::vector<std::string> opened() {
        std::ifstream in(opened_file_);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

    std::unique_ptr<TempDir> bin_;
    std::unique_ptr<TempDir> page_;
    std::string main_id_;
    fs::path opened_file_;
    std::unique_ptr<AppProcess> app_;
    std::unique_ptr<EventReader> events_;
};

// A loopback port nobody listens on at the moment, other than `taken`.
uint16_t free_port_other_than(uint16_t taken) {
    while (true) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                           ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
        ::close(fd);
        if (!bound) return 0;
        const uint16_t port = ntohs(addr.sin_port);
        if (port != taken) return port;
    }
}

void take_screenshot(const std::string& name) {
    // A picture of the screen, for a person to look at (x11-apps and netpbm).
    for (const char* tool : {"xwd", "xwdtopnm", "pnmtopng"})
        if (!on_path(tool)) {
            std::printf("no screenshot: %s is not installed\n", tool);
            return;
        }
    const char* out_dir = std::getenv("KESTRUNE_SCREENSHOT_DIR");
    const fs::path shot = fs::path(out_dir && *out_dir ? out_dir : fs::temp_directory_path().string()) / name;
    int status = -1;
    Display::get().run("sh -c 'xwd -root -silent | xwdtopnm | pnmtopng > " + shot.string() + "'", &status);
    EXPECT_EQ(status, 0);
    EXPECT_GT(fs::exists(shot) ? fs::file_size(shot) : 0, 1000u);
}

TEST_F(WindowXvfbTest, MainWindowIsShownFramelessAtTheFirstLayout) {
    start({}, true);
    const auto id = window_id();
    EXPECT_EQ(x("xdotool getwindowname " + id), std::string(kTitle) + "\n");
    ASSERT_TRUE(has_size(680, 520));
    const auto g = geometry(id);
    EXPECT_NEAR(g.x, (kScreenWidth - 680) / 2, 2);
    EXPECT_NEAR(g.y, (kScreenHeight - 520) / 2, 2);
    // No frame: the window manager was asked for no decorations.
    EXPECT_NE(x("xprop -id " + id + " _MOTIF_WM_HINTS"), "");
    EXPECT_EQ(invoke_ok("plugin:window|get_all_windows"), json::array({"main"}));
    // The web view keeps its data in its own folder of the app-data folder.
    EXPECT_TRUE(eventually([&] { return fs::is_directory(app_->app_data_dir() / "webview"); }));
    std::this_thread::sleep_for(2s);  // let the interface paint before the picture
    take_screenshot("kestrune-interface.png");
}

TEST_F(WindowXvfbTest, WindowModesSetSizeAndLimits) {
    start();
    EXPECT_TRUE(invoke_ok("set_window_mode", {{"mode", "main"}}).is_null());
    ASSERT_TRUE(has_size(1280, 800));
    auto g = geometry(window_id());
    EXPECT_NEAR(g.x, (kScreenWidth - 1280) / 2, 2);
    EXPECT_NEAR(g.y, (kScreenHeight - 800) / 2, 2);

    // Bad modes change nothing.
    for (const char* bad : {"Main", "LOGIN", ""}) EXPECT_EQ(invoke_error("set_window_mode", {{"mode", bad}}), "invalid window mode");
    std::this_thread::sleep_for(300ms);  // give a wrongly applied layout the chance to show
    EXPECT_TRUE(has_size(1280, 800));

    EXPECT_TRUE(invoke_ok("set_window_mode", {{"mode", "login"}}).is_null());
    ASSERT_TRUE(has_size(680, 520));
    // The login layout cannot be resized from outside.
    x("xdotool windowsize " + window_id() + " 900 700");
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(has_size(680, 520));

    // Flight mode puts back the main layout; switching it off changes nothing.
    EXPECT_TRUE(invoke_ok("set_window_flight_mode", {{"active", true}}).is_null());
    ASSERT_TRUE(has_size(1280, 800));
    EXPECT_TRUE(invoke_ok("set_window_flight_mode", {{"active", false}}).is_null());
    EXPECT_TRUE(has_size(1280, 800));
    // The main layout can be resized again, down to its minimum.
    x("xdotool windowsize " + window_id() + " 1000 700");
    EXPECT_TRUE(has_size(1000, 700));
    x("xdotool windowsize " + window_id() + " 500 400");
    std::this_thread::sleep_for(300ms);
    g = geometry(window_id());
    EXPECT_GE(g.width, 900);
    EXPECT_GE(g.height, 600);
}

// A window command waits for the window's thread. Here that thread is held: the display server
// is stopped, so the window's first call that needs the display's answer waits for it. Meanwhile
// calls on more connections than the bridge has threads, as a page makes on entry, are all
// answered at once, and the window command completes once the display answers again.
TEST_F(WindowXvfbTest, AWindowCommandWaitingForABusyWindowHoldsUpNoOtherCall) {
    start();
    ASSERT_TRUE(has_size(680, 520));
    const pid_t server = Display::get().server_pid();
    ASSERT_GT(server, 0);
    // The display goes on whatever this test meets.
    struct Resume {
        pid_t pid;
        ~Resume() { ::kill(pid, SIGCONT); }
    } resume{server};
    ASSERT_EQ(::kill(server, SIGSTOP), 0);
    auto window_call = std::async(std::launch::async, [&] {
        return bridge_call(*app_, "set_window_mode", {{"mode", "main"}});
    });
    std::this_thread::sleep_for(500ms);
    for (int i = 0; i < 16; ++i) {
        SCOPED_TRACE(i);
        httplib::Client client("127.0.0.1", app_->port());
        client.set_read_timeout(5, 0);
        const auto began = std::chrono::steady_clock::now();
        const auto reply = client.Post("/invoke/get_close_preference", {{"Authorization", "Bearer " + app_->token()}},
                                       "{}", "application/json");
        ASSERT_TRUE(reply && reply->status == 200);
        EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
    }
    EXPECT_EQ(window_call.wait_for(0s), std::future_status::timeout)
        << "the window command did not wait for the window";
    ::kill(server, SIGCONT);
    ASSERT_EQ(window_call.wait_for(30s), std::future_status::ready);
    const auto [status, body] = window_call.get();
    EXPECT_EQ(status, 200) << body.dump();
    EXPECT_TRUE(has_size(1280, 800));
}

TEST_F(WindowXvfbTest, WindowActionsMinimiseMaximiseAndRefuseUnknownOnes) {
    start();
    ASSERT_TRUE(invoke_ok("set_window_mode", {{"mode", "main"}}).is_null());
    ASSERT_TRUE(has_size(1280, 800));
    const auto id = window_id();

    EXPECT_TRUE(invoke_ok("window_action", {{"action", "toggle-maximize"}}).is_null());
    EXPECT_TRUE(eventually([&] { return net_state(id).find("_NET_WM_STATE_MAXIMIZED_HORZ") != std::string::npos; }));
    EXPECT_TRUE(invoke_ok("window_action", {{"action", "toggle-maximize"}}).is_null());
    EXPECT_TRUE(eventually([&] { return net_state(id).find("MAXIMIZED") == std::string::npos; }));
    EXPECT_TRUE(has_size(1280, 800));

    EXPECT_EQ(invoke_error("window_action", {{"action", "Close"}}), "invalid window action");
    EXPECT_FALSE(window_id().empty()) << "a refused action leaves the window as it was";

    EXPECT_TRUE(invoke_ok("window_action", {{"action", "minimize"}}).is_null());
    EXPECT_TRUE(eventually([&] { return net_state(id).find("_NET_WM_STATE_HIDDEN") != std::string::npos; }));
    // Any window mode shows it again.
    EXPECT_TRUE(invoke_ok("set_window_mode", {{"mode", "main"}}).is_null());
    EXPECT_TRUE(eventually([&] { return net_state(id).find("_NET_WM_STATE_HIDDEN") == std::string::npos; }));
}

TEST_F(WindowXvfbTest, DragMovesTheWindowWithThePointer) {
    start();
    const auto id = window_id();
    const auto before = geometry(id);
    // The page asks for a drag while the button is held down on its title bar. A page asks only
    // after its window has seen the press; here the request can overtake the press on its way to
    // the window, and the window manager then takes no pointer: the gesture is made again, as a
    // person whose first drag did not catch would.
    const int target_x = before.x + 450, target_y = before.y + 300;
    bool followed = false;
    for (int attempt = 0; attempt < 3 && !followed; ++attempt) {
        if (attempt > 0) x("xdotool mouseup 1");
        x("xdotool mousemove " + std::to_string(before.x + 300) + " " + std::to_string(before.y + 200) + " mousedown 1");
        EXPECT_TRUE(invoke_ok("window_action", {{"action", "drag"}}).is_null());
        // The window manager takes the pointer a while after the request, and motion before that
        // moves nothing: nudge the pointer beside the target until the window follows.
        int nudge = 0;
        followed = eventually([&] {
            nudge = 1 - nudge;
            x("xdotool mousemove " + std::to_string(target_x - nudge) + " " + std::to_string(target_y));
            const auto now = geometry(id);
            return now.x != before.x || now.y != before.y;
        });
    }
    EXPECT_TRUE(followed) << "the window never followed the pointer";
    x("xdotool mousemove " + std::to_string(target_x) + " " + std::to_string(target_y));
    const auto moved = [&] {
        const auto after = geometry(id);
        return after.x == before.x + 150 && after.y == before.y + 100;
    };
    EXPECT_TRUE(eventually(moved)) << geometry(id).x << "," << geometry(id).y;
    x("xdotool mouseup 1");
    EXPECT_TRUE(eventually(moved)) << "released, the window stays where it was dropped";
    EXPECT_TRUE(has_size(680, 520));
}

TEST_F(WindowXvfbTest, CloseRequestIsHandedToThePageOnce) {
    start();
    const auto id = window_id();
    x("wmctrl -i -c " + id);
    EXPECT_EQ(events_->wait_for("desktop-close-requested", nullptr), 1u);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(events_->count("desktop-close-requested", nullptr), 1u);
    EXPECT_EQ(window_id(), id) << "the window stays open";
    x("wmctrl -i -c " + id);
    EXPECT_TRUE(eventually([&] { return events_->count("desktop-close-requested", nullptr) == 2u; }));
}

TEST_F(WindowXvfbTest, CloseActionFollowsThePreference) {
    start();
    const auto id = window_id();
    // No tray here: "minimize_to_tray" minimises the window after a warning.
    ASSERT_TRUE(invoke_ok("set_close_preference", {{"preference", "tray"}}).is_null());
    EXPECT_EQ(invoke_ok("get_close_preference"), json({{"preference", "minimize_to_tray"}, {"tray_available", false}}));
    EXPECT_TRUE(invoke_ok("window_action", {{"action", "close"}}).is_null());
    EXPECT_TRUE(eventually([&] { return net_state(id).find("_NET_WM_STATE_HIDDEN") != std::string::npos; }));
    EXPECT_NE(app_->output().find("tray unavailable; window close falls back to taskbar minimize"), std::string::npos);
    EXPECT_TRUE(app_->running());

    // "quit": the application ends cleanly and takes its run marker with it.
    ASSERT_TRUE(fs::exists(app_->data_root() / "running.marker"));
    ASSERT_TRUE(invoke_ok("set_close_preference", {{"preference", "quit"}}).is_null());
    EXPECT_TRUE(invoke_ok("window_action", {{"action", "close"}}).is_null());
    EXPECT_TRUE(eventually([&] { return !app_->running(); }, 20s));
    EXPECT_EQ(app_->stop(), 0);
    EXPECT_FALSE(fs::exists(app_->data_root() / "running.marker"));
}

TEST_F(WindowXvfbTest, QuitAppEndsTheLoopCleanly) {
    start();
    EXPECT_TRUE(invoke_ok("quit_app").is_null());
    EXPECT_TRUE(eventually([&] { return !app_->running(); }, 20s));
    EXPECT_EQ(app_->stop(), 0);
    EXPECT_FALSE(fs::exists(app_->data_root() / "running.marker"));
}

TEST_F(WindowXvfbTest, BoundMenuKeysReportMenuEventsAndNoNativeMenuBarIsShown) {
    // A page of one colour: whatever else the window showed above it would be seen.
    TempDir web("kestrune-colour-page");
    std::ofstream(web.path() / "index.html")
        << "<!doctype html><html><body style=\"margin:0;background:#2266aa;height:100vh\">"
           "<script src=\"/ready.js\"></script></body></html>";
    std::ofstream(web.path() / "ready.js")
        << "fetch('/invoke/plugin:event|emit', {method: 'POST', headers: {'Content-Type': 'application/json'},"
           " body: JSON.stringify({event: 'page-ready', payload: true})});\n";
    AppProcessOptions options;
    options.env["KESTRUNE_WEB_DIR"] = web.path().string();
    start(std::move(options));
    const auto id = window_id();
    ASSERT_EQ(events_->wait_for("page-ready", true), 1u) << "the page loaded\n" << app_->output();
    x("xdotool windowactivate --sync " + id);
    // Ctrl+N is the page's own key: no menu event for it. Ctrl+` and Ctrl+Q are the window's.
    x("xdotool key --clearmodifiers ctrl+n");
    x("xdotool key --clearmodifiers ctrl+grave");
    EXPECT_EQ(events_->wait_for("menu-event", "toggle_terminal"), 1u);
    x("xdotool key --clearmodifiers ctrl+q");
    EXPECT_EQ(events_->wait_for("menu-event", "quit_app"), 1u);
    // Ctrl+O is the page's as well (the transcript view): the menu's Open Folder has no key.
    x("xdotool key --clearmodifiers ctrl+o");
    EXPECT_EQ(events_->count("menu-event", "new_session"), 0u);
    EXPECT_TRUE(app_->running()) << "the menu only reports; the page decides";
    // No menu bar to open: F10 and a walk through it choose nothing.
    x("xdotool key F10");
    std::this_thread::sleep_for(300ms);
    x("xdotool key Down");
    x("xdotool key Return");
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(events_->count("menu-event", "new_session"), 0u);
    EXPECT_EQ(events_->count("menu-event", "open_folder"), 0u);
    EXPECT_EQ(events_->named("menu-event").size(), 2u);

    // The page's colour reaches the top of the window: no bar is drawn above it.
    const auto g = geometry(id);
    const std::string top = x("sh -c 'xwd -silent -id " + id + " | xwdtopnm 2>/dev/null | pnmcut -left " +
                              std::to_string(g.width / 2) + " -top 10 -width 1 -height 1 | pnmnoraw'");
    EXPECT_NE(top.find("34 102 170"), std::string::npos) << top;
    take_screenshot("kestrune-no-menu-bar.png");
}

TEST_F(WindowXvfbTest, CtrlQQuitsFromTheLockScreen) {
    start({}, true);
    const auto id = window_id();
    ASSERT_TRUE(has_size(680, 520));
    // The lock screen is up once it asked for its layout; give the page its first paint.
    std::this_thread::sleep_for(3s);
    x("xdotool windowactivate --sync " + id);
    x("xdotool key --clearmodifiers ctrl+q");
    EXPECT_EQ(events_->wait_for("menu-event", "quit_app"), 1u);
    EXPECT_TRUE(eventually([&] { return !app_->running(); }, 20s)) << app_->output();
    EXPECT_EQ(app_->stop(), 0);
    EXPECT_FALSE(fs::exists(app_->data_root() / "running.marker"));
}

TEST_F(WindowXvfbTest, SecondLaunchBringsTheWindowBackAndExits) {
    start();
    const auto id = window_id();
    ASSERT_TRUE(invoke_ok("window_action", {{"action", "minimize"}}).is_null());
    ASSERT_TRUE(eventually([&] { return net_state(id).find("_NET_WM_STATE_HIDDEN") != std::string::npos; }));
    const auto root = app_->root();
    const std::string command = "env HOME='" + (root / "home").string() + "' XDG_DATA_HOME='" + (root / "data").string() +
                                "' XDG_RUNTIME_DIR='" + (root / "run").string() + "' DISPLAY='" + Display::get().name() +
                                "' KESTRUNE_HEADLESS=0 DESKTOP_STARTUP_ID='kestrune-second-launch_TIME4242' timeout 30 '" +
                                std::getenv("KESTRUNE_BIN") + "' 2>/dev/null";
    // The second start prints the first one's address and ends.
    FILE* second = ::popen(command.c_str(), "r");
    ASSERT_NE(second, nullptr);
    std::string printed;
    char buf[512];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, second)) > 0;) printed.append(buf, n);
    const int rc = ::pclose(second);
    EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << rc;
    EXPECT_NE(printed.find("Kestrune is running at http://127.0.0.1:" + std::to_string(app_->port()) + "/?token=" +
                           app_->token() + "\n"),
              std::string::npos)
        << printed;
    EXPECT_TRUE(eventually([&] { return net_state(id).find("_NET_WM_STATE_HIDDEN") == std::string::npos; }));
    EXPECT_EQ(window_id(), id);
    // The window was presented for that launch: its activation token is on the window.
    EXPECT_TRUE(eventually([&] {
        return x("xprop -id " + id + " _NET_STARTUP_ID").find("kestrune-second-launch_TIME4242") != std::string::npos;
    })) << x("xprop -id " + id + " _NET_STARTUP_ID");
    EXPECT_TRUE(app_->running());
}

TEST_F(WindowXvfbTest, TheMainLayoutResizesByItsEdgesAndCornersTheLockLayoutDoesNot) {
    start();
    const auto id = window_id();

    // The lock layout: a press on its edge and a pull change nothing.
    ASSERT_TRUE(has_size(680, 520));
    auto g = geometry(id);
    drag_pointer(g.x + g.width - 2, g.y + g.height / 2, 120, 0);
    EXPECT_TRUE(has_size(680, 520));

    ASSERT_TRUE(invoke_ok("set_window_mode", {{"mode", "main"}}).is_null());
    ASSERT_TRUE(has_size(1280, 800));
    // The right edge: only the width follows the pointer.
    g = geometry(id);
    drag_pointer(g.x + g.width - 2, g.y + g.height / 2, 100, 0);
    EXPECT_TRUE(eventually([&] { return geometry(id).width == 1380; })) << geometry(id).width;
    EXPECT_EQ(geometry(id).height, 800);
    EXPECT_EQ(geometry(id).x, g.x) << "the left edge stays";

    // The bottom-right corner: both sides, here smaller.
    g = geometry(id);
    drag_pointer(g.x + g.width - 3, g.y + g.height - 3, -200, -120);
    EXPECT_TRUE(eventually([&] { return geometry(id).width == 1180 && geometry(id).height == 680; }))
        << geometry(id).width << "x" << geometry(id).height;

    // The top-left corner moves that corner and keeps the opposite one in place.
    g = geometry(id);
    drag_pointer(g.x + 2, g.y + 2, 60, 40);
    EXPECT_TRUE(eventually([&] {
        const auto a = geometry(id);
        return a.width == g.width - 60 && a.height == g.height - 40 && a.x + a.width == g.x + g.width &&
               a.y + a.height == g.y + g.height;
    })) << geometry(id).x << "," << geometry(id).y << " " << geometry(id).width << "x" << geometry(id).height;

    // Not below the main layout's minimum.
    g = geometry(id);
    drag_pointer(g.x + g.width - 2, g.y + g.height / 2, -600, 0);
    EXPECT_TRUE(eventually([&] { return geometry(id).width == 900; })) << geometry(id).width;

    // Maximised, the band is gone: the edge no longer resizes.
    ASSERT_TRUE(invoke_ok("window_action", {{"action", "toggle-maximize"}}).is_null());
    ASSERT_TRUE(eventually([&] { return net_state(id).find("_NET_WM_STATE_MAXIMIZED_HORZ") != std::string::npos; }));
    g = geometry(id);
    drag_pointer(g.x + g.width - 2, g.y + g.height / 2, -150, 0);
    EXPECT_EQ(geometry(id).width, g.width);
    EXPECT_NE(net_state(id).find("_NET_WM_STATE_MAXIMIZED_HORZ"), std::string::npos);
}

TEST_F(WindowXvfbTest, TheWindowIconComesAtSeveralSizes) {
    start();
    // No icon theme here knows the name, so the window carries its own picture, scaled down.
    const std::string icon = x("xprop -id " + window_id() + " _NET_WM_ICON");
    for (const char* size : {"16 x 16", "32 x 32", "48 x 48", "64 x 64", "128 x 128"})
        EXPECT_NE(icon.find(std::string("Icon (") + size + ")"), std::string::npos) << size;
}

TEST_F(WindowXvfbTest, ThePageKeepsItsStorageWhenThePortChanges) {
    // A page that reports what its storage held and then stores its language.
    TempDir web("kestrune-storage-page");
    std::ofstream(web.path() / "index.html") << "<!doctype html><html><body><script src=\"/store.js\"></script></body></html>";
    std::ofstream(web.path() / "store.js")
        << "const held = localStorage.getItem('kestrune.locale');\n"
           "localStorage.setItem('kestrune.locale', 'zh-CN');\n"
           "fetch('/invoke/plugin:event|emit', {method: 'POST', headers: {'Content-Type': 'application/json'},"
           " body: JSON.stringify({event: 'page-storage', payload: {held, origin: location.origin, secure: isSecureContext}})});\n";
    TempDir root("kestrune-port-change");
    auto run_once = [&](const std::string& port) {
        AppProcessOptions options;
        options.root = root.path();
        options.env["KESTRUNE_WEB_DIR"] = web.path().string();
        options.env["KESTRUNE_PORT"] = port;
        start(std::move(options));
        EXPECT_EQ(events_->wait_for("page-storage", nullptr, 0ms), 0u);
        std::vector<json> seen;
        EXPECT_TRUE(eventually([&] {
            seen = events_->named("page-storage");
            return !seen.empty();
        }, 30s)) << app_->output();
        const json payload = seen.empty() ? json() : seen[0].value("payload", json());
        const auto port_used = app_->port();
        // The web view writes its storage to disk a moment after the page changed it.
        std::this_thread::sleep_for(3s);
        events_.reset();
        EXPECT_EQ(app_->stop(), 0);
        app_.reset();
        return std::pair{payload, port_used};
    };
    const auto [first, first_port] = run_once("0");
    EXPECT_EQ(first, json({{"held", nullptr}, {"origin", "kestrune://app"}, {"secure", true}}));
    // Another port; the page's origin, and so what it stored, is the same.
    const auto [second, second_port] = run_once(std::to_string(free_port_other_than(first_port)));
    EXPECT_NE(second_port, first_port);
    EXPECT_EQ(second, json({{"held", "zh-CN"}, {"origin", "kestrune://app"}, {"secure", true}}));
}

TEST_F(WindowXvfbTest, ThePagesCallsReachTheBridgeThroughTheWindowsAddress) {
    // The page's calls carry no token and no cookie; the window adds the token on the way.
    TempDir web("kestrune-origin-page");
    std::ofstream(web.path() / "index.html") << "<!doctype html><html><body><script src=\"/probe.js\"></script></body></html>";
    std::ofstream(web.path() / "probe.js")
        << "const emit = (event, payload) => fetch('/invoke/plugin:event|emit', {method: 'POST',"
           " headers: {'Content-Type': 'application/json'}, body: JSON.stringify({event, payload})});\n"
           "fetch('/invoke/get_close_preference', {method: 'POST', headers: {'Content-Type': 'application/json'}, body: '{}'})"
           ".then((r) => r.json().then((body) => emit('probe-own', {status: r.status, body})));\n";
    AppProcessOptions options;
    options.env["KESTRUNE_WEB_DIR"] = web.path().string();
    start(std::move(options));
    EXPECT_EQ(events_->wait_for("probe-own", json({{"status", 200}, {"body", {{"preference", "ask"}, {"tray_available", false}}}})), 1u)
        << json(events_->named("probe-own")).dump() << app_->output();
}

TEST_F(WindowXvfbTest, LinksAndOpenCallsGoThroughTheDefaultProgram) {
    // A page of our own whose whole surface is a link to a new window.
    TempDir web("kestrune-page");
    std::ofstream(web.path() / "index.html")
        << "<!doctype html><html><body style=\"margin:0;background:#2266aa\">"
           "<a id=\"far\" href=\"https://example.com/blank-target\" target=\"_blank\" "
           "style=\"position:fixed;inset:0;display:block;color:white;font:40px sans-serif\">Open the link</a>"
           "</body></html>";
    AppProcessOptions options;
    options.env["KESTRUNE_WEB_DIR"] = web.path().string();
    start(std::move(options));
    const auto id = window_id();

    // The page's open call: an https address opens, a script address is refused.
    EXPECT_TRUE(invoke_ok("plugin:shell|open", {{"path", "https://example.org/docs"}}).is_null());
    EXPECT_EQ(invoke_error("plugin:shell|open", {{"path", "javascript:alert(1)"}}), "Not allowed to open javascript:alert(1)");
    ASSERT_TRUE(eventually([&] { return opened().size() == 1; }));
    EXPECT_EQ(opened()[0], "https://example.org/docs");

    // Clicking the link: the window stays, the address goes to the default program.
    x("xdotool windowactivate --sync " + id);
    auto g = geometry(id);
    ASSERT_TRUE(eventually([&] {
        x("xdotool mousemove " + std::to_string(g.x + g.width / 2) + " " + std::to_string(g.y + g.height / 2) +
          " click 1");
        return eventually([&] { return opened().size() >= 2; }, 1500ms);
    }, 20s));
    EXPECT_EQ(opened()[1], "https://example.com/blank-target");
    EXPECT_EQ(window_id(), id);

    take_screenshot("kestrune-link-page.png");
}

TEST_F(WindowXvfbTest, FileDialogAnswersTheChosenPathOrNull) {
    start();
    TempDir picked("kestrune-pick");
    std::ofstream(picked.path() / "notes.txt") << "x";
    // Finds the chooser by its title and gives it the keyboard.
    auto focus_dialog = [&](const std::string& title) {
        std::string dialog;
        EXPECT_TRUE(eventually([&] {
            dialog = x("xdotool search --onlyvisible --name '" + title + "'");
            return !dialog.empty();
        })) << title;
        dialog = dialog.substr(0, dialog.find('\n'));
        x("xdotool windowactivate --sync " + dialog);
        EXPECT_TRUE(eventually([&] { return x("xdotool getactivewindow") == dialog + "\n"; }));
        std::this_thread::sleep_for(500ms);  // the chooser fills its views once shown
        return dialog;
    };

    // Cancelled: Escape closes the chooser and the call answers null.
    std::atomic<bool> cancelled_done{false};
    json cancelled;
    std::thread cancel_call([&] {
        cancelled = invoke_ok("plugin:dialog|open", {{"options", {{"title", "Pick a file"}}}});
        cancelled_done = true;
    });
    focus_dialog("Pick a file");
    EXPECT_TRUE(eventually([&] {
        x("xdotool key Escape");
        return eventually([&] { return cancelled_done.load(); }, 1000ms);
    }, 20s));
    cancel_call.join();
    EXPECT_TRUE(cancelled.is_null()) << cancelled.dump();

    // Chosen: the path typed into the chooser comes back.
    json chosen;
    std::thread pick_call([&] { chosen = invoke_ok("plugin:dialog|open", {{"options", {{"title", "Pick one"}}}}); });
    focus_dialog("Pick one");
    x("xdotool key ctrl+l");
    std::this_thread::sleep_for(300ms);  // the location field opens
    x("xdotool type --delay 20 '" + (picked.path() / "notes.txt").string() + "'");
    std::this_thread::sleep_for(300ms);  // its completion settles
    x("xdotool key Return");
    pick_call.join();
    EXPECT_EQ(chosen, (picked.path() / "notes.txt").string());

    // Save: the suggested name in the suggested folder is taken as it stands.
    json saved;
    std::thread save_call([&] {
        saved = invoke_ok("plugin:dialog|save",
                          {{"options", {{"title", "Save it"}, {"defaultPath", (picked.path() / "out.md").string()}}}});
    });
    focus_dialog("Save it");
    x("xdotool key Return");
    save_call.join();
    EXPECT_EQ(saved, (picked.path() / "out.md").string());
    EXPECT_FALSE(fs::exists(picked.path() / "out.md")) << "choosing a name writes nothing";
}

}  // namespace
}  // namespace kestrune::test
