// The order in which the writers of one store write within this process: one at a time, first
// come, first served. SQLite lets one connection write and makes the others poll with growing
// sleeps until its busy time-out; under load a late writer then overtakes one that has waited long,
// and that one fails with "database is locked" although it only waited for its own process. Here
// they queue instead and each is woken when its turn comes, so SQLite's busy time-out only ever
// meets a writer of another process. Readers never take a turn (the write-ahead log lets them read
// while one writes).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "core/result.hpp"

namespace kestrune::db {

// "pool timed out after {}ms waiting for its turn to write"
std::string write_turn_timed_out_text(std::chrono::milliseconds limit);

class WriteTurn {
public:
    // A thread waits at most `limit` for its turn.
    explicit WriteTurn(std::chrono::milliseconds limit) : limit_(limit) {}
    WriteTurn(const WriteTurn&) = delete;
    WriteTurn& operator=(const WriteTurn&) = delete;

    // The turn while it lives; an empty one holds nothing.
    class Hold {
    public:
        Hold() = default;
        Hold(Hold&& other) noexcept : turn_(std::exchange(other.turn_, nullptr)) {}
        Hold& operator=(Hold&& other) noexcept {
            if (this != &other) {
                reset();
                turn_ = std::exchange(other.turn_, nullptr);
            }
            return *this;
        }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        ~Hold() { reset(); }

        explicit operator bool() const { return turn_ != nullptr; }
        void reset() {
            if (turn_ != nullptr) std::exchange(turn_, nullptr)->leave();
        }

    private:
        friend class WriteTurn;
        explicit Hold(WriteTurn* turn) : turn_(turn) {}
        WriteTurn* turn_ = nullptr;
    };

    // Waits, behind every thread that asked before, until this thread's turn comes; fails with
    // write_turn_timed_out_text after the limit. A thread that holds the turn already (a write
    // inside its own transaction) has it again at once.
    core::Result<Hold> take();
    // The turn when it can be had without waiting (free with nobody queued, or held by this
    // thread); else an empty Hold.
    Hold try_take();

    // Threads queued for the turn.
    std::size_t waiting() const;

private:
    struct Waiter {
        std::condition_variable woken;
        std::thread::id thread;
        bool granted = false;
    };
    void leave();

    const std::chrono::milliseconds limit_;
    mutable std::mutex mutex_;
    std::deque<Waiter*> queue_;
    std::thread::id owner_;
    // Takes of the owner not yet left.
    std::size_t depth_ = 0;
};

}  // namespace kestrune::db
