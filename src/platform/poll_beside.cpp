#include "platform/poll_beside.hpp"

#include <algorithm>
#include <utility>

namespace kestrune::platform {
namespace {

thread_local PollBeside* offered = nullptr;

}  // namespace

PollBeside::~PollBeside() {
    end();
    if (offered == this) offered = nullptr;
}

PollBeside* PollBeside::current() {
    return offered;
}

void PollBeside::offer() {
    offered = this;
}

bool PollBeside::watch(int fd, Clock::time_point until, Handler handler) {
    if (ending_ || fd < 0 || watches_.size() >= kMostWatched) return false;
    watches_.push_back({fd, until, std::move(handler)});
    return true;
}

std::size_t PollBeside::add_to(pollfd* fds, std::size_t room) const {
    const std::size_t count = std::min(room, watches_.size());
    for (std::size_t i = 0; i < count; ++i) fds[i] = {watches_[i].fd, POLLIN, 0};
    return count;
}

int PollBeside::timeout_ms(int other) const {
    if (watches_.empty()) return other;
    auto nearest = Clock::time_point::max();
    for (const Watch& w : watches_) nearest = std::min(nearest, w.until);
    // Rounded up, so that the wait never ends just short of the time and spins.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(nearest - Clock::now()).count();
    const int ms = static_cast<int>(std::clamp<long long>(left, 0, 1'000'000));
    return other < 0 ? ms : std::min(other, ms);
}

bool PollBeside::due(const pollfd* fds, std::size_t count) {
    bool any = false;
    for (std::size_t i = 0; i < count && i < watches_.size(); ++i)
        if (fds[i].revents != 0) any = watches_[i].ready = true;
    if (any) return true;
    if (watches_.empty()) return false;
    const auto now = Clock::now();
    return std::any_of(watches_.begin(), watches_.end(), [&](const Watch& w) { return w.ready || w.until <= now; });
}

void PollBeside::run_due() {
    const auto now = Clock::now();
    std::vector<Watch> taken;
    auto keep =
        std::partition(watches_.begin(), watches_.end(), [&](const Watch& w) { return !w.ready && w.until > now; });
    std::move(keep, watches_.end(), std::back_inserter(taken));
    watches_.erase(keep, watches_.end());
    for (Watch& w : taken) w.handler(w.ready ? Event::ready : Event::timed_out);
}

void PollBeside::end() {
    ending_ = true;
    while (!watches_.empty()) {
        std::vector<Watch> taken;
        taken.swap(watches_);
        for (Watch& w : taken) w.handler(Event::ended);
    }
}

}  // namespace kestrune::platform
