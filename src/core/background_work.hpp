// Work that outlives the call that started it, counted so that shutdown can cancel all of it and
// wait until every piece has left.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string_view>

#include "core/cancel.hpp"

namespace kestrune::core {

// The text every call gets once the application is shutting down.
inline constexpr std::string_view kShuttingDownText = "Kestrune is shutting down";

// Work that runs on after its command replied (model test batches). Stopping cancels the shared
// token and waits until every piece has left, so none outlives the state it uses.
class BackgroundWork {
public:
    BackgroundWork() = default;
    BackgroundWork(const BackgroundWork&) = delete;
    BackgroundWork& operator=(const BackgroundWork&) = delete;
    ~BackgroundWork() { stop(); }

    // Counts one piece in; false (nothing counted) once stopping has begun.
    bool enter() {
        std::lock_guard lock(mutex_);
        if (stopping_) return false;
        ++active_;
        return true;
    }
    void leave() {
        std::lock_guard lock(mutex_);
        if (active_ > 0) --active_;
        if (active_ == 0) idle_.notify_all();
    }
    // Cancelled when stopping begins; pieces hand children of it to their work.
    core::CancellationToken token() const { return token_; }
    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        token_.cancel();
        std::unique_lock lock(mutex_);
        idle_.wait(lock, [this] { return active_ == 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable idle_;
    std::size_t active_ = 0;
    bool stopping_ = false;
    core::CancellationToken token_;
};

}  // namespace kestrune::core
