#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/cancel.hpp"
#include "desktop/directory_watch.hpp"
#include "support/temp_dir.hpp"

namespace kestrune::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void write_bytes(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Sets a path's modification time `seconds` from now, so a rewrite within the same clock tick
// still shows as a change.
void touch_later(const fs::path& path, int seconds) {
    fs::last_write_time(path, fs::file_time_type::clock::now() + std::chrono::seconds(seconds));
}

// The changes from `before` to the folder's listing now.
std::vector<std::string> diff_now(const std::string& folder, const DirectorySnapshot& before) {
    auto now = list_directory_snapshot(folder);
    EXPECT_TRUE(now.has_value());
    std::vector<std::string> order;
    for (const auto& [path, time] : *now) order.push_back(path);
    return snapshot_changes(before, *now, order);
}

TEST(DirectorySnapshot, ChangesBetweenTwoListings) {
    test::TempDir dir;
    const std::string folder = fs::canonical(dir.path()).string();
    const std::string slash = folder + "/";
    write_bytes(dir / "kept.txt", "a");
    write_bytes(dir / "rewritten.txt", "a");
    write_bytes(dir / "deleted.txt", "a");
    fs::create_directories(dir / "sub");
    auto start = list_directory_snapshot(folder);
    ASSERT_TRUE(start.has_value());
    EXPECT_EQ(start->size(), 4u);
    EXPECT_TRUE(start->contains(slash + "kept.txt"));  // full paths

    write_bytes(dir / "created.txt", "a");
    write_bytes(dir / "rewritten.txt", "b");
    touch_later(dir / "rewritten.txt", 5);
    fs::remove(dir / "deleted.txt");
    write_bytes(dir / "brief.txt", "a");  // created and deleted within one pass
    fs::remove(dir / "brief.txt");
    write_bytes(dir / "sub" / "inner.txt", "a");  // inside a subfolder: only the subfolder's own time counts
    touch_later(dir / "sub", -100);

    auto changes = diff_now(folder, *start);
    EXPECT_EQ(changes, (std::vector<std::string>{slash + "created.txt", slash + "rewritten.txt", slash + "sub",
                                                 slash + "deleted.txt"}));
    // Nothing changed since: nothing to report; a trailing "/" on the folder adds none.
    auto again = list_directory_snapshot(slash);
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(diff_now(folder, *again).empty());
    EXPECT_FALSE(list_directory_snapshot(folder + "/missing").has_value());
}

class Recorder {
public:
    DirectoryWatches::Emit emit() {
        return [this](const std::string& id, const std::string& path) {
            std::lock_guard lock(mutex_);
            events_.push_back(id + " " + path);
            changed_.notify_all();
        };
    }
    // Waits until `count` events have come or `limit` has passed.
    std::vector<std::string> wait_for(std::size_t count, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, limit, [&] { return events_.size() >= count; });
        return events_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> events_;
};

TEST(DirectoryWatches, PollsAndReportsInOrderUntilCancelled) {
    test::TempDir dir;
    const std::string folder = dir.path().string();
    write_bytes(dir / "present.txt", "a");
    Recorder recorder;
    core::CancellationToken token;
    DirectoryWatches watches(100ms);
    const std::string id = watches.start(*watched_folder(folder, {}), token, recorder.emit());
    const std::string missing_id = watches.start(*watched_folder(folder + "/later", {}), token, recorder.emit());

    std::this_thread::sleep_for(350ms);
    EXPECT_TRUE(recorder.wait_for(1, 10ms).empty());  // entries present at the start say nothing

    write_bytes(dir / "made.txt", "a");
    EXPECT_EQ(recorder.wait_for(1, 5s), std::vector<std::string>{id + " " + folder + "/made.txt"});
    recorder.clear();
    fs::remove(dir / "made.txt");
    EXPECT_EQ(recorder.wait_for(1, 5s), std::vector<std::string>{id + " " + folder + "/made.txt"});
    recorder.clear();

    // The missing folder appears whole (made elsewhere and moved in): both watches report it.
    test::TempDir staging;
    fs::create_directories(staging / "later");
    write_bytes(staging / "later" / "x.txt", "a");
    fs::rename(staging / "later", dir / "later");
    auto seen = recorder.wait_for(2, 5s);
    std::vector<std::string> expected{id + " " + folder + "/later", missing_id + " " + folder + "/later/x.txt"};
    std::sort(seen.begin(), seen.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(seen, expected);
    recorder.clear();

    token.cancel();
    write_bytes(dir / "after.txt", "a");
    std::this_thread::sleep_for(400ms);
    EXPECT_TRUE(recorder.wait_for(1, 10ms).empty());
}

}  // namespace
}  // namespace kestrune::desktop
