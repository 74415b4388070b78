// The tray's recent-sessions rebuilds: the coalesced, delayed request that turn and task events
// make, and the direct rebuild that the session-list commands await. The application state owns
// the one refresher and its worker thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "core/result.hpp"

namespace kestrune::desktop {

// Until a tray exists the rebuild is a hook that does nothing; the counters let tests see what
// was asked.
class TrayRefresher {
public:
    static constexpr std::chrono::milliseconds kDelay{500};

    explicit TrayRefresher(std::chrono::milliseconds delay = kDelay);
    ~TrayRefresher();
    TrayRefresher(const TrayRefresher&) = delete;
    TrayRefresher& operator=(const TrayRefresher&) = delete;

    // Asks for one rebuild `delay` from now; requests made while one is pending merge into it.
    void request();
    // Rebuilds at once and returns when done; a failing rebuild is logged, never reported.
    void refresh_now();
    // The rebuild itself (the tray installs it once it exists). A failure of a delayed rebuild is
    // logged at debug level: the next request tries again.
    using Rebuild = std::function<core::Status()>;
    void set_rebuild(Rebuild rebuild);

    uint64_t requested() const;
    uint64_t delayed_rebuilds() const;
    uint64_t direct_rebuilds() const;
    // Waits until at least `count` delayed rebuilds ran; false on timeout.
    bool wait_delayed_rebuilds(uint64_t count, std::chrono::milliseconds timeout) const;

private:
    void run();
    core::Status rebuild_once();

    const std::chrono::milliseconds delay_;
    mutable std::mutex mu_;
    mutable std::condition_variable changed_;
    Rebuild rebuild_;
    bool pending_ = false;
    bool stopping_ = false;
    std::chrono::steady_clock::time_point due_{};
    uint64_t requested_ = 0;
    uint64_t delayed_ = 0;
    uint64_t direct_ = 0;
    std::thread worker_;
};

}  // namespace kestrune::desktop
