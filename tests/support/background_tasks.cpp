#include "support/background_tasks.hpp"

#include <thread>

#include "core/thread_pools.hpp"

namespace kestrune::test {

bool wait_for_background_tasks(std::chrono::milliseconds limit) {
    auto& pool = core::runtime::tasks();
    const auto quiet = [&] { return pool.queued_count() == 0 && pool.idle_count() == pool.thread_count(); };
    const auto until = std::chrono::steady_clock::now() + limit;
    // Quiet twice in a row: a task handed to a thread that has just woken is not missed between
    // the counts.
    int quiet_polls = 0;
    while (quiet_polls < 2) {
        if (std::chrono::steady_clock::now() >= until) return false;
        quiet_polls = quiet() ? quiet_polls + 1 : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace kestrune::test
