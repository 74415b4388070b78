// Directory watches: each watch lists one folder's own entries every period (2 s) and reports
// every entry added, given a new modification time, or removed, by its full path. One poller
// thread serves every watch and emits the reports itself; no runtime task is held while a watch
// lasts. A watch ends when its token is cancelled (the application's shutdown) or when the
// registry goes; there is no other way to stop one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/cancel.hpp"

namespace kestrune::desktop {

inline constexpr std::chrono::milliseconds kDirectoryWatchPeriod{2000};

// Entry full path -> modification time in nanoseconds.
using DirectorySnapshot = std::map<std::string, int64_t>;

// The folder's entries now; nullopt when the folder cannot be listed. An entry whose time cannot
// be read is left out.
std::optional<DirectorySnapshot> list_directory_snapshot(const std::string& path);
// The changed paths between two listings: added and changed entries in `now`'s listing order,
// then removed ones. `listing_order` holds the paths of `now` in listing order.
std::vector<std::string> snapshot_changes(const DirectorySnapshot& before, const DirectorySnapshot& now,
                                          const std::vector<std::string>& listing_order);

class DirectoryWatches {
public:
    using Emit = std::function<void(const std::string& watch_id, const std::string& path)>;

    explicit DirectoryWatches(std::chrono::milliseconds period = kDirectoryWatchPeriod);
    ~DirectoryWatches();
    DirectoryWatches(const DirectoryWatches&) = delete;
    DirectoryWatches& operator=(const DirectoryWatches&) = delete;

    // Starts watching `path` (used as given) and answers "watch-" + the next number of the
    // process-wide counter. The first listing is taken before this returns and reports nothing.
    std::string start(std::string path, core::CancellationToken token, Emit emit);

private:
    struct Watch;
    void run();
    void pass(Watch& watch);

    const std::chrono::milliseconds period_;
    std::mutex mutex_;  // the watch list, `stopping_`, and every emission
    std::condition_variable wake_;
    std::vector<std::unique_ptr<Watch>> watches_;
    bool stopping_ = false;
    std::thread poller_;
};

}  // namespace kestrune::desktop
