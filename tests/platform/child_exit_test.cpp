// Ending every child at the application's exit: children that ignore the end of their input and
// SIGTERM (a Child and a run() on another thread) are gone within the limit, each reaped by its
// own owner; a child let go (a server meant to outlive us) is left running.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "platform/process.hpp"
#include "support/eventually.hpp"
#include "support/proc_stat.hpp"
#include "support/temp_dir.hpp"

namespace kestrune::platform::process {
namespace child_exit_test {

using namespace std::chrono_literals;

// A shell that ignores SIGTERM and never reads its input, with a sleeping child in its group. It
// creates `ready` once SIGTERM is ignored, so a test never signals it before that.
Spec stubborn(const std::filesystem::path& ready) {
    Spec spec = shell("trap '' TERM; : > '" + ready.string() + "'; while :; do sleep 5; done");
    spec.stdin_mode = Stdio::pipe;
    spec.stdout_mode = Stdio::null;
    spec.stderr_mode = Stdio::null;
    return spec;
}

TEST(EndAllChildrenTest, StubbornChildrenOfEveryOwnerAreEndedAndALetGoChildStays) {
    test::TempDir marks("kestrune-child-exit");
    auto held = Child::spawn(stubborn(marks.path() / "held"));
    ASSERT_TRUE(held) << held.error().full_text();
    const pid_t held_group = (*held)->pid();

    auto free_child = Child::spawn(stubborn(marks.path() / "free"));
    ASSERT_TRUE(free_child);
    const pid_t free_group = (*free_child)->pid();
    (*free_child)->release();

    auto run_future = std::async(std::launch::async, [&] { return run(stubborn(marks.path() / "run")); });
    // The run's child is listed once it has started; every shell ignores SIGTERM before the end.
    ASSERT_TRUE(test::eventually([&] {
        return live_child_count() >= 2 && std::filesystem::exists(marks.path() / "held") &&
               std::filesystem::exists(marks.path() / "free") && std::filesystem::exists(marks.path() / "run");
    }));

    end_all_children(600ms);

    // The owners reap their own: the held child has exited, the run returns with its signal.
    EXPECT_TRUE((*held)->wait_exit(5s));
    EXPECT_EQ((*held)->kill(), 128 + SIGKILL);
    auto ran = run_future.get();
    ASSERT_TRUE(ran) << ran.error().full_text();
    EXPECT_EQ(ran->exit_code, 128 + SIGKILL);
    EXPECT_TRUE(test::group_gone(held_group, 5s));
    EXPECT_EQ(live_child_count(), 0u);

    // The child let go was never signalled.
    EXPECT_FALSE(test::live_group_members(free_group).empty());
    (*free_child)->signal_group(SIGKILL);
    auto reaped = (*free_child)->wait(5s);
    ASSERT_TRUE(reaped) << reaped.error().full_text();
    EXPECT_EQ(*reaped, 128 + SIGKILL);
    EXPECT_TRUE(test::group_gone(free_group, 5s));
}

TEST(EndAllChildrenTest, AChildThatLeavesAtTheEndOfItsInputIsNotSignalled) {
    Spec spec = shell("cat >/dev/null; echo done");
    spec.stdin_mode = Stdio::pipe;
    auto child = Child::spawn(spec);
    ASSERT_TRUE(child);
    end_all_children(3s);
    auto line = (*child)->read_line(Stream::out, 5s);
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, std::optional<std::string>("done"));
    EXPECT_EQ((*child)->kill(), 0);
}

}  // namespace child_exit_test
}  // namespace kestrune::platform::process
