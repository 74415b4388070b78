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
#include "core/result.hpp"
#include "tools/workspace_root.hpp"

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

// The folder a watch lists, made only by `watched_folder`. It is judged again before every
// listing: it is listed only while it passes the workspace check at exactly this path, so a folder
// still to appear is judged once it is there, and one later replaced by a link is not followed.
// Its entries' paths are this path joined with their names, so they stay inside it.
class WatchedFolder {
public:
    const std::string& path() const { return path_; }
    bool passes_now() const;

private:
    WatchedFolder(std::string path, tools::RefusedPlaces places) : path_(std::move(path)), places_(std::move(places)) {}
    friend core::Result<WatchedFolder> watched_folder(std::string_view text, const tools::RefusedPlaces& places);

    std::string path_;
    tools::RefusedPlaces places_;
};

// An existing folder must pass the workspace check now and is watched at its canonical path. A
// folder still to appear must be a full path without "." or ".." parts; it is watched below the
// canonical form of its nearest existing parent.
core::Result<WatchedFolder> watched_folder(std::string_view text, const tools::RefusedPlaces& places);

class DirectoryWatches {
public:
    using Emit = std::function<void(const std::string& watch_id, const std::string& path)>;

    explicit DirectoryWatches(std::chrono::milliseconds period = kDirectoryWatchPeriod);
    ~DirectoryWatches();
    DirectoryWatches(const DirectoryWatches&) = delete;
    DirectoryWatches& operator=(const DirectoryWatches&) = delete;

    // Starts watching the folder and answers "watch-" + the next number of the process-wide
    // counter. The first listing is taken before this returns and reports nothing.
    std::string start(WatchedFolder folder, core::CancellationToken token, Emit emit);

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
