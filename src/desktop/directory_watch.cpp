#include "desktop/directory_watch.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "core/unicode.hpp"

namespace kestrune::desktop {

namespace {

std::atomic<uint64_t> g_next_watch_number{0};

struct Listing {
    DirectorySnapshot snapshot;
    std::vector<std::string> order;
};

// Lists the open folder `fd` (taken over), whose entries are named below `path`.
std::optional<Listing> list_folder(int fd, const std::string& path) {
    if (fd < 0) return std::nullopt;
    DIR* stream = ::fdopendir(fd);
    if (stream == nullptr) {
        ::close(fd);
        return std::nullopt;
    }
    const int dir_fd = ::dirfd(stream);
    Listing listing;
    const bool has_separator = !path.empty() && path.back() == '/';
    while (dirent* raw = ::readdir(stream)) {
        std::string_view name(raw->d_name);
        if (name == "." || name == "..") continue;
        struct stat info {};
        if (::fstatat(dir_fd, raw->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        std::string full = has_separator || path.empty() ? path + std::string(name) : path + "/" + std::string(name);
        int64_t nanos = static_cast<int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
        if (listing.snapshot.emplace(full, nanos).second) listing.order.push_back(std::move(full));
    }
    ::closedir(stream);
    return listing;
}

// A folder the watch may list now: none while it is missing or refused. It is opened refusing
// every link on its way, so one replaced by a link since it was judged is not listed.
std::optional<Listing> list_watched(const WatchedFolder& folder) {
    if (!folder.passes_now()) return std::nullopt;
    auto root = tools::OpenRoot::open_canonical(folder.path());
    if (!root) return std::nullopt;
    return list_folder(::fcntl(root->fd(), F_DUPFD_CLOEXEC, 0), folder.path());
}

}  // namespace

bool WatchedFolder::passes_now() const {
    auto root = tools::check_workspace_root(path_, places_);
    return root && root->path().native() == path_;
}

core::Result<WatchedFolder> watched_folder(std::string_view text, const tools::RefusedPlaces& places) {
    namespace fs = std::filesystem;
    const fs::path asked{std::string(text)};
    std::error_code ec;
    // An existing folder, and a path that is no full path, get the workspace check's answer.
    if (text.empty() || text.find('\0') != std::string_view::npos || !asked.is_absolute() || fs::exists(asked, ec)) {
        const tools::WorkspaceRoot root = TRY(tools::check_workspace_root(text, places));
        return WatchedFolder(root.path().string(), places);
    }
    const auto not_full = [&] {
        return core::fail("not a full folder path: " + core::unicode::echo_excerpt(core::unicode::repair_utf8(text)));
    };
    std::vector<fs::path> missing;
    fs::path folder = asked;
    // A trailing separator names the same folder.
    while (folder.filename().empty() && folder.has_relative_path()) folder = folder.parent_path();
    while (!fs::exists(folder, ec) && folder.has_relative_path()) {
        missing.push_back(folder.filename());
        folder = folder.parent_path();
    }
    for (const auto& name : missing) {
        if (name == "." || name == "..") return not_full();
    }
    fs::path out = fs::canonical(folder, ec);
    if (ec) return not_full();
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) out /= *it;
    return WatchedFolder(out.string(), places);
}

std::optional<DirectorySnapshot> list_directory_snapshot(const std::string& path) {
    auto listing = list_folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), path);
    if (!listing) return std::nullopt;
    return std::move(listing->snapshot);
}

std::vector<std::string> snapshot_changes(const DirectorySnapshot& before, const DirectorySnapshot& now,
                                          const std::vector<std::string>& listing_order) {
    std::vector<std::string> changes;
    for (const auto& path : listing_order) {
        auto old = before.find(path);
        if (old == before.end() || old->second != now.at(path)) changes.push_back(path);
    }
    for (const auto& [path, time] : before)
        if (!now.contains(path)) changes.push_back(path);
    return changes;
}

struct DirectoryWatches::Watch {
    std::string id;
    WatchedFolder folder;
    core::CancellationToken token;
    uint64_t cancel_callback = 0;
    Emit emit;
    DirectorySnapshot snapshot;
    std::chrono::steady_clock::time_point next_due;
    bool ended = false;  // guarded by the registry's mutex
};

DirectoryWatches::DirectoryWatches(std::chrono::milliseconds period) : period_(period) {}

DirectoryWatches::~DirectoryWatches() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (poller_.joinable()) poller_.join();
    for (auto& watch : watches_) watch->token.remove_callback(watch->cancel_callback);
}

std::string DirectoryWatches::start(WatchedFolder folder, core::CancellationToken token, Emit emit) {
    auto watch = std::make_unique<Watch>(Watch{.id = "watch-" + std::to_string(g_next_watch_number.fetch_add(1)),
                                               .folder = std::move(folder),
                                               .token = token,
                                               .emit = std::move(emit)});
    if (auto first = list_watched(watch->folder)) watch->snapshot = std::move(first->snapshot);
    watch->next_due = std::chrono::steady_clock::now() + period_;
    std::string id = watch->id;

    std::lock_guard lock(mutex_);
    if (stopping_) return id;
    Watch* raw = watch.get();
    // Runs inside cancel(): once it has returned, the watch emits nothing more.
    raw->cancel_callback = token.on_cancel([this, raw] {
        std::lock_guard inner(mutex_);
        raw->ended = true;
    });
    watches_.push_back(std::move(watch));
    if (!poller_.joinable()) poller_ = std::thread([this] { run(); });
    wake_.notify_all();
    return id;
}

void DirectoryWatches::pass(Watch& watch) {
    auto listing = list_watched(watch.folder);
    if (!listing) return;  // the snapshot stays as it was
    auto changes = snapshot_changes(watch.snapshot, listing->snapshot, listing->order);
    watch.snapshot = std::move(listing->snapshot);
    if (changes.empty()) return;
    std::lock_guard lock(mutex_);
    if (watch.ended || stopping_) return;
    for (const auto& path : changes) watch.emit(watch.id, path);
}

void DirectoryWatches::run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        auto now = std::chrono::steady_clock::now();
        auto next = now + period_;
        std::vector<Watch*> due;
        for (auto& watch : watches_) {
            if (watch->ended) continue;
            if (watch->next_due <= now) {
                due.push_back(watch.get());
                watch->next_due = now + period_;
            }
            next = std::min(next, watch->next_due);
        }
        if (!due.empty()) {
            // Watches are only added while the poller runs, so the pointers stay valid; each
            // watch's snapshot belongs to this thread alone.
            lock.unlock();
            for (Watch* watch : due) pass(*watch);
            lock.lock();
            continue;
        }
        wake_.wait_until(lock, next);
    }
}

}  // namespace kestrune::desktop
