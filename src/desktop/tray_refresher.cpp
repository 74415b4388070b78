#include "desktop/tray_refresher.hpp"

#include <exception>
#include <string_view>
#include <utility>

#include "core/ignore_error.hpp"
#include "core/log.hpp"

namespace kestrune::desktop {

namespace tray_refresher_impl {
constexpr std::string_view kTarget = "kestrune_desktop_lib::tray";
}

TrayRefresher::TrayRefresher(std::chrono::milliseconds delay) : delay_(delay) {
    worker_ = std::thread([this] { run(); });
}

TrayRefresher::~TrayRefresher() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (worker_.joinable()) worker_.join();
}

void TrayRefresher::request() {
    {
        std::lock_guard lock(mu_);
        ++requested_;
        if (pending_) return;
        pending_ = true;
        due_ = std::chrono::steady_clock::now() + delay_;
    }
    changed_.notify_all();
}

void TrayRefresher::refresh_now() {
    // The commands that rebuild at once never fail on the tray's account.
    core::ignore_error(rebuild_once(), "tray refresh failed");
    {
        std::lock_guard lock(mu_);
        ++direct_;
    }
    changed_.notify_all();
}

void TrayRefresher::set_rebuild(Rebuild rebuild) {
    std::lock_guard lock(mu_);
    rebuild_ = std::move(rebuild);
}

uint64_t TrayRefresher::requested() const {
    std::lock_guard lock(mu_);
    return requested_;
}

uint64_t TrayRefresher::delayed_rebuilds() const {
    std::lock_guard lock(mu_);
    return delayed_;
}

uint64_t TrayRefresher::direct_rebuilds() const {
    std::lock_guard lock(mu_);
    return direct_;
}

bool TrayRefresher::wait_delayed_rebuilds(uint64_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return delayed_ >= count; });
}

core::Status TrayRefresher::rebuild_once() {
    Rebuild rebuild;
    {
        std::lock_guard lock(mu_);
        rebuild = rebuild_;
    }
    if (!rebuild) return core::ok();
    try {
        return rebuild();
    } catch (const std::exception& e) {
        return core::fail(e.what());
    }
}

void TrayRefresher::run() {
    std::unique_lock lock(mu_);
    while (true) {
        changed_.wait(lock, [&] { return stopping_ || pending_; });
        if (stopping_) return;
        if (changed_.wait_until(lock, due_, [&] { return stopping_; })) return;
        // Requests arriving from here on ask for the next rebuild.
        pending_ = false;
        lock.unlock();
        if (auto rebuilt = rebuild_once(); !rebuilt)
            core::log::debug(tray_refresher_impl::kTarget, "throttled tray refresh failed",
                             {{"error", rebuilt.error().full_text()}});
        lock.lock();
        ++delayed_;
        changed_.notify_all();
    }
}

}  // namespace kestrune::desktop
