// The run's mark over real processes: the end of a run's leftovers reaches every process of this
// user that carries the mark, whatever group or session it moved to and whoever its parent is now,
// and nothing else: not a stranger in a group or session of its own, not another run's mark, not a
// variable that only looks like it, not another user's process that carries the very mark.
#include "platform/run_mark.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "support/eventually.hpp"
#include "support/proc_stat.hpp"

namespace kestrune::platform::run_mark {
namespace {

using namespace std::chrono_literals;

TEST(RunMarkTest, TheFormOfAMark) {
    struct Case {
        std::string text;
        bool well;
    };
    const std::vector<Case> cases = {
        {"4242-0123456789abcdef0123456789abcdef", true},
        {"1-ffffffffffffffffffffffffffffffff", true},
        {"-0123456789abcdef0123456789abcdef", false},
        {"4242-0123456789ABCDEF0123456789abcdef", false},
        {"4242-0123456789abcdef0123456789abcde", false},
        {"4242-0123456789abcdef0123456789abcdef0", false},
        {"42a2-0123456789abcdef0123456789abcdef", false},
        {"", false},
        {"4242", false},
    };
    for (const auto& c : cases) EXPECT_EQ(well_formed(c.text), c.well) << c.text;
}

// Starts `script` with /bin/sh, detached from the test (what it leaves runs on by itself).
void plant(const std::string& script) {
    process::Spec spec = process::shell(script);
    spec.stdout_mode = process::Stdio::null;
    spec.stderr_mode = process::Stdio::null;
    spec.ends_with_app = false;
    auto ran = process::run(spec);
    ASSERT_TRUE(ran) << ran.error().full_text();
    ASSERT_EQ(ran->exit_code, 0) << script;
}

TEST(RunMarkTest, EndsEveryProcessOfOursThatCarriesTheMarkAndNothingElse) {
    const std::string mark = "4242-" + std::string(32, 'a');
    const std::string other = "4242-" + std::string(32, 'b');
    const std::string with_mark = "env KESTRUNE_RUN=" + mark + " ";
    struct Planted {
        std::string what;
        std::string script;
        std::string command;
        bool ended;
    };
    std::vector<Planted> planted = {
        {"marked, in a session of its own", "setsid -f " + with_mark + "sleep 5101", "sleep 5101", true},
        {"marked, in a group of its own", with_mark + "perl -e 'setpgrp(0, 0); sleep 5102' &",
         "perl -e setpgrp(0, 0); sleep 5102", true},
        {"marked, its parent gone", "(" + with_mark + "sleep 5103 &) ; exit 0", "sleep 5103", true},
        {"a stranger in a session of its own", "setsid -f sleep 5104", "sleep 5104", false},
        {"another run's mark", "setsid -f env KESTRUNE_RUN=" + other + " sleep 5105", "sleep 5105", false},
        {"a longer value", "setsid -f env KESTRUNE_RUN=" + mark + "0 sleep 5106", "sleep 5106", false},
        {"another variable's value", "setsid -f env NOT_KESTRUNE_RUN=" + mark + " sleep 5107", "sleep 5107", false},
    };
    // Run as root, a process of another user that carries the mark is still not ours to end.
    if (::geteuid() == 0)
        planted.push_back({"another user's, marked",
                           "setpriv --reuid=65534 --regid=65534 --clear-groups setsid -f " + with_mark + "sleep 5108",
                           "sleep 5108", false});
    // Whatever a failed check leaves is ended with the test.
    struct EndPlanted {
        const std::vector<Planted>& planted;
        ~EndPlanted() {
            for (const auto& p : planted)
                for (pid_t pid : test::live_processes_running(p.command)) ::kill(pid, SIGKILL);
        }
    } end_planted{planted};
    std::vector<std::vector<pid_t>> pids;
    for (const auto& p : planted) {
        SCOPED_TRACE(p.what);
        plant(p.script);
        std::vector<pid_t> found;
        ASSERT_TRUE(
            test::eventually([&] { return (found = test::live_processes_running(p.command)).size() == 1; }, 10s, 10ms));
        pids.push_back(found);
    }

    const Ended ended = end_marked(mark, 5000ms);
    EXPECT_EQ(ended.count, 3u);
    EXPECT_TRUE(ended.all_gone);
    for (std::size_t i = 0; i < planted.size(); ++i) {
        SCOPED_TRACE(planted[i].what);
        if (planted[i].ended) {
            EXPECT_TRUE(
                test::eventually([&] { return test::live_processes_running(planted[i].command).empty(); }, 10s, 10ms));
        } else {
            EXPECT_EQ(test::live_processes_running(planted[i].command), pids[i]);
        }
    }
    // Nothing carries it now: a second look ends nothing.
    EXPECT_EQ(end_marked(mark, 1000ms).count, 0u);
}

TEST(RunMarkTest, ABootIdIsKnown) {
    const std::string boot = boot_id();
    EXPECT_EQ(boot.size(), 36u) << boot;
    EXPECT_EQ(boot, boot_id());
}

}  // namespace
}  // namespace kestrune::platform::run_mark
