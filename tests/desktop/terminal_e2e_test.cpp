// Terminals through the real binary, headless, driven over HTTP with the event stream open: the
// shell's computed output, a resize below the minimum, a character printed in two halves, the
// end by `exit`, kill and replacement with nothing of the session left, and the exit of the
// application ending every terminal.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bridge_test_client.hpp"
#include "platform/pty.hpp"
#include "support/app_process.hpp"
#include "support/bridge_call.hpp"
#include "support/eventually.hpp"
#include "support/proc_stat.hpp"
#include "support/temp_dir.hpp"

namespace kestrune::desktop {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using test::AppProcess;

class TerminalE2eTest : public ::testing::Test {
protected:
    void start(std::map<std::string, std::string> env = {}) {
        test::AppProcessOptions options;
        options.env = std::move(env);
        auto started = AppProcess::start(options);
        ASSERT_TRUE(started.has_value()) << (started ? "" : started.error().full_text());
        app = std::move(*started);
        stream = std::make_unique<test::EventStreamReader>(app->port(), app->token());
        ASSERT_TRUE(stream->wait_open());
    }

    std::pair<int, json> call(const std::string& command, const json& args) {
        return test::bridge_call(*app, command, args);
    }

    std::string output_of(const std::string& id) const {
        std::string out;
        for (const auto& e : stream->events())
            if (e.value("event", "") == "pty-output-" + id) out += e["payload"]["data"].get<std::string>();
        return out;
    }
    std::size_t count_of(const std::string& event) const {
        std::size_t n = 0;
        for (const auto& e : stream->events()) n += e.value("event", "") == event;
        return n;
    }

    // The first group of the first match of `pattern` in the terminal's output, once it is there.
    std::optional<std::string> wait_output(const std::string& id, const std::string& pattern,
                                           std::chrono::milliseconds limit = 15s) {
        const std::regex re(pattern);
        const auto end = std::chrono::steady_clock::now() + limit;
        std::string out;
        for (;;) {
            out = output_of(id);
            std::smatch match;
            if (std::regex_search(out, match, re)) return match.size() > 1 ? match[1].str() : match[0].str();
            if (std::chrono::steady_clock::now() > end) break;
            std::this_thread::sleep_for(20ms);
        }
        ADD_FAILURE() << "no output matching " << pattern << " in: " << out;
        return std::nullopt;
    }

    bool wait_count(const std::string& event, std::size_t n, std::chrono::milliseconds limit = 15s) const {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (count_of(event) < n) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    pid_t shell_pid(const std::string& id) {
        // A new mark each time: the output of an earlier shell under the same id stays in the events.
        const std::string mark = "PID" + std::to_string(++pid_marks_) + "=";
        call("pty_write", {{"id", id}, {"data", "echo " + mark + "$$\r"}});
        auto pid = wait_output(id, mark + "([0-9]+)");
        return pid ? static_cast<pid_t>(std::stol(*pid)) : 0;
    }

    // No process of the session is left, zombies included.
    static bool session_gone(pid_t session, std::chrono::milliseconds limit = 10s) {
        return platform::pty::wait_session_gone(session, limit);
    }

    std::unique_ptr<AppProcess> app;
    std::unique_ptr<test::EventStreamReader> stream;
    int pid_marks_ = 0;
};

TEST_F(TerminalE2eTest, ShellOutputResizeSplitCharacterAndExit) {
    start();
    auto [status, reply] = call("pty_create", {{"id", "term-1"}});
    ASSERT_EQ(status, 200) << reply;
    EXPECT_EQ(reply["cwd"], app->home().string());
    EXPECT_FALSE(reply["shell"].get<std::string>().empty());

    // Computed by the shell: the typed line holds "6*7", never "42".
    call("pty_write", {{"id", "term-1"}, {"data", "echo $((6*7))\r"}});
    EXPECT_TRUE(wait_output("term-1", "42\r\n"));

    EXPECT_EQ(call("pty_resize", {{"id", "term-1"}, {"cols", 1}, {"rows", 1}}).first, 200);
    call("pty_resize", {{"id", "term-1"}, {"cols", 120}, {"rows", 40}});
    call("pty_resize", {{"id", "term-1"}, {"cols", 1}, {"rows", 1}});
    call("pty_write", {{"id", "term-1"}, {"data", "stty size\r"}});
    EXPECT_TRUE(wait_output("term-1", "2 2\r\n"));
    call("pty_resize", {{"id", "term-1"}, {"cols", 80}, {"rows", 24}});

    // "€" in two halves with a pause between: no event carries a replacement character.
    call("pty_write", {{"id", "term-1"}, {"data", "printf 'HALF\\342\\202'; sleep 0.4; printf '\\254END\\n'\r"}});
    EXPECT_TRUE(wait_output("term-1", "HALF\xE2\x82\xAC" "END"));
    EXPECT_EQ(output_of("term-1").find("\xEF\xBF\xBD"), std::string::npos);

    const pid_t pid = shell_pid("term-1");
    call("pty_write", {{"id", "term-1"}, {"data", "exit\r"}});
    EXPECT_TRUE(wait_count("pty-exit-term-1", 1));
    EXPECT_TRUE(session_gone(pid));
    auto [gone_status, gone] = call("pty_write", {{"id", "term-1"}, {"data", "ls\r"}});
    EXPECT_EQ(gone_status, 400);
    EXPECT_EQ(gone["error"], "terminal session not found");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(count_of("pty-exit-term-1"), 1u);
}

TEST_F(TerminalE2eTest, KillAndReplacementLeaveNoProcessOfTheSession) {
    start();
    ASSERT_EQ(call("pty_create", {{"id", "term-1"}}).first, 200);
    const pid_t first = shell_pid("term-1");
    ASSERT_GT(first, 0);
    call("pty_write", {{"id", "term-1"}, {"data", "sleep 300 & (trap '' HUP; exec sleep 301) & echo BG$((1+1))\r"}});
    ASSERT_TRUE(wait_output("term-1", "BG2"));

    // A second create under the live id: one shell left, the first one's session gone.
    ASSERT_EQ(call("pty_create", {{"id", "term-1"}}).first, 200);
    EXPECT_TRUE(session_gone(first)) << platform::pty::session_members(first).size() << " left";
    const pid_t second = shell_pid("term-1");
    ASSERT_GT(second, 0);
    EXPECT_NE(second, first);

    call("pty_write", {{"id", "term-1"}, {"data", "sleep 302 & echo BG$((2+1))\r"}});
    ASSERT_TRUE(wait_output("term-1", "BG3"));
    auto [kill_status, killed] = call("pty_kill", {{"id", "term-1"}});
    EXPECT_EQ(kill_status, 200);
    EXPECT_TRUE(killed.is_null());
    EXPECT_TRUE(wait_count("pty-exit-term-1", 1));
    EXPECT_TRUE(session_gone(second)) << platform::pty::session_members(second).size() << " left";
    EXPECT_EQ(call("pty_kill", {{"id", "term-1"}}).first, 200);
}

TEST_F(TerminalE2eTest, ShellVariableArgumentErrorsAndTheExitOfTheApplication) {
    test::TempDir dir("kestrune-pty-e2e");
    const auto fake = dir.path() / "fakesh";
    std::ofstream(fake) << "#!/bin/sh\nexec /bin/sh \"$@\"\n";
    std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
    start({{"SHELL", fake.string()}});

    auto [bad_status, bad] = call("pty_create", {{"id", "t"}, {"cols", 70000}});
    EXPECT_EQ(bad_status, 400);
    EXPECT_EQ(bad["error"].get<std::string>().rfind("invalid args `cols` for command `pty_create`", 0), 0u) << bad;
    auto [rows_status, rows] = call("pty_resize", {{"id", "t"}, {"cols", 10}});
    EXPECT_EQ(rows_status, 400);
    EXPECT_EQ(rows["error"].get<std::string>().rfind("invalid args `rows` for command `pty_resize`", 0), 0u) << rows;

    // A folder that is not there starts no shell; without a folder the shell starts at home.
    const std::string missing = (dir.path() / "missing").string();
    auto [missing_status, refused] = call("pty_create", {{"id", "t"}, {"cwd", missing}});
    EXPECT_EQ(missing_status, 400);
    EXPECT_EQ(refused["error"], "Kestrune does not open " + missing + " as a project: the folder does not exist");
    auto [status, reply] = call("pty_create", {{"id", "t"}});
    ASSERT_EQ(status, 200) << reply;
    EXPECT_EQ(reply["shell"], "fakesh");
    EXPECT_EQ(reply["shell_path"], fake.string());
    EXPECT_EQ(reply["cwd"], app->home().string());
    call("pty_write", {{"id", "t"}, {"data", "echo TERM=$TERM\r"}});
    EXPECT_TRUE(wait_output("t", "TERM=xterm-256color"));

    const pid_t pid = shell_pid("t");
    call("pty_write", {{"id", "t"}, {"data", "sleep 300 & (trap '' HUP; exec sleep 301) & echo BG$((4+1))\r"}});
    ASSERT_TRUE(wait_output("t", "BG5"));
    // Quitting ends every terminal, even a job that ignores the hang-up, within the exit's limit;
    // the exit event still goes out before the streams close.
    EXPECT_EQ(call("quit_app", json::object()).first, 200);
    EXPECT_TRUE(stream->wait_closed(15s));
    EXPECT_EQ(count_of("pty-exit-t"), 1u);
    EXPECT_TRUE(session_gone(pid));
    EXPECT_EQ(app->stop(), 0);
}

// The terminal keepers (children named "kestrune-pty") the app has now, zombies included.
std::vector<pid_t> keepers_of(pid_t app) {
    std::vector<pid_t> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat_file(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat_file, line)) continue;
        auto stat = test::parse_proc_stat(line);
        if (!stat || stat->ppid != app) continue;
        std::ifstream comm_file(entry.path() / "comm");
        std::string comm;
        std::getline(comm_file, comm);
        if (comm == "kestrune-pty") out.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return out;
}

// Whether the process is gone or only a zombie (ended, not yet reaped by whoever inherited it).
bool ended(pid_t pid, std::chrono::milliseconds limit = 10s) {
    return test::eventually(
        [pid] {
            std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
            std::string line;
            if (!std::getline(stat_file, line)) return true;
            auto stat = test::parse_proc_stat(line);
            return !stat || stat->state == 'Z' || stat->state == 'X';
        },
        limit, 20ms);
}

// A job the shell moved out of the terminal's session with setsid is the terminal's all the same:
// it ends, and the keeper with it, when the terminal is closed while the app runs and on every way
// the app exits.
TEST_F(TerminalE2eTest, ASetsidJobAndTheKeeperEndWithTheTerminalAndWithTheApp) {
    enum class End { pty_kill, quit_app, sigterm, sigint };
    for (const auto how : {End::pty_kill, End::quit_app, End::sigterm, End::sigint}) {
        SCOPED_TRACE(static_cast<int>(how));
        start();
        ASSERT_EQ(call("pty_create", {{"id", "t"}}).first, 200);
        const pid_t shell = shell_pid("t");
        ASSERT_GT(shell, 0);
        call("pty_write", {{"id", "t"}, {"data", "setsid sh -c 'echo JOB=$$; trap \"\" HUP TERM; exec sleep 304' &\r"}});
        auto job_text = wait_output("t", "JOB=([0-9]+)");
        ASSERT_TRUE(job_text);
        const pid_t job = static_cast<pid_t>(std::stol(*job_text));
        ASSERT_FALSE(ended(job, 0ms));
        const auto keepers = keepers_of(app->pid());
        ASSERT_EQ(keepers.size(), 1u);
        switch (how) {
            case End::pty_kill:
                EXPECT_EQ(call("pty_kill", {{"id", "t"}}).first, 200);
                EXPECT_TRUE(wait_count("pty-exit-t", 1));
                break;
            case End::quit_app:
                EXPECT_EQ(call("quit_app", json::object()).first, 200);
                break;
            case End::sigterm:
                ::kill(app->pid(), SIGTERM);
                break;
            case End::sigint:
                ::kill(app->pid(), SIGINT);
                break;
        }
        if (how != End::pty_kill) {
            const auto code = app->wait_exit(30s);
            ASSERT_TRUE(code.has_value()) << app->output();
            EXPECT_EQ(*code, 0) << app->output();
        }
        EXPECT_TRUE(ended(job)) << "the setsid job outlived its terminal";
        EXPECT_TRUE(session_gone(shell));
        if (how == End::pty_kill) {
            // The keeper went too, reaped: the app runs on without a helper per closed terminal.
            EXPECT_TRUE(test::eventually([&] { return keepers_of(app->pid()).empty(); }, 10s, 20ms));
            EXPECT_EQ(app->stop(), 0);
        } else {
            EXPECT_TRUE(ended(keepers[0]));
        }
        if (!ended(job, 0ms)) ::kill(job, SIGKILL);
        stream.reset();
        app.reset();
    }
}

}  // namespace
}  // namespace kestrune::desktop
