// Start-up recovery of work cut off by an unclean exit: threads and turns left running become
// "interrupted", tool calls that never got a result are marked interrupted and items still
// streaming become "failed" (a message with the reason below); the interrupted turns are reported
// so the interface can say so.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/result.hpp"

namespace kestrune::db {

class Pool;

// Why a message that was still being written when the app stopped ended, kept as its error.
inline constexpr std::string_view kInterruptedAnswerText = "turn interrupted: Kestrune stopped before the turn ended";

// One turn found running at start-up.
struct InterruptedTurn {
    std::string session_id;
    std::string thread_id;
    std::string turn_id;

    bool operator==(const InterruptedTurn&) const = default;
};

// Runs once at start-up, after the store is opened and migrated and before anything can start a
// turn. Each statement commits on its own. Only a failure of the first statement (finding the
// running threads) is returned as an error; a row whose id cannot be read, or a statement that
// fails for one thread, is logged and skipped, and the rest is still settled, so one bad row never
// leaves the others running.
core::Result<std::vector<InterruptedTurn>> recover_interrupted_runs(Pool& pool,
                                                                    const core::Clock& clock = core::system_clock());

// The second half of start-up recovery, after interrupted team tasks were re-queued: every turn
// still "running" (a background run works in a thread that is never marked running, so the first
// half does not see it) and every thread left "waiting_approval" become "interrupted", in one
// transaction. They are not reported to the interface. Gives how many rows changed.
core::Result<int64_t> interrupt_left_running_turns(Pool& pool);

}  // namespace kestrune::db
