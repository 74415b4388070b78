// LocalModelManager: the application state's share of the local models. It holds the root of the
// local-model tree (read afresh by every operation, so a move of the tree applies to the next one),
// the locks of the subsystem and its maps of running jobs. Each lock guards only its own member
// and no code path holds two of them at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/cancel.hpp"
#include "core/clock.hpp"
#include "local_models/records.hpp"

namespace kestrune::platform {
class HardwareSource;
}

namespace kestrune::local_models {

class ServerProcess;

// The local model server the app runs (or adopted from an earlier run): its endpoint record and
// its process.
struct RunningServer {
    EndpointInfo endpoint;
    std::shared_ptr<ServerProcess> process;
};

// What the state lock guards: the last hardware profile (kept 30 s) and the running server.
struct LocalModelState {
    std::optional<HardwareProfile> hardware;
    std::optional<RunningServer> server;
};

// The runtime archive a build carries: a view of the executable's constant data, or bytes a test
// owns. Empty in a build without one.
struct EmbeddedRuntimeArchive {
    std::string_view bytes;
    std::shared_ptr<const std::string> owned;
};

// Task id -> the token that cancels the job; only the job's own code adds and removes its entry.
class LocalTaskMap {
public:
    void insert(const std::string& id, core::CancellationToken token) {
        std::lock_guard lock(mutex_);
        tokens_.insert_or_assign(id, std::move(token));
    }
    void erase(const std::string& id) {
        std::lock_guard lock(mutex_);
        tokens_.erase(id);
    }
    // Inserts unless an entry's id starts with `prefix`; false (nothing inserted) when one does.
    bool insert_unless_prefixed(std::string_view prefix, const std::string& id, core::CancellationToken token) {
        std::lock_guard lock(mutex_);
        for (const auto& entry : tokens_)
            if (entry.first.starts_with(prefix)) return false;
        tokens_.insert_or_assign(id, std::move(token));
        return true;
    }
    // The token registered under the id.
    std::optional<core::CancellationToken> find(const std::string& id) const {
        std::lock_guard lock(mutex_);
        auto it = tokens_.find(id);
        if (it == tokens_.end()) return std::nullopt;
        return it->second;
    }
    // Cancels the job registered under the id; false when there is none.
    bool cancel(const std::string& id) const {
        auto token = find(id);
        if (!token) return false;
        token->cancel();
        return true;
    }
    bool empty() const {
        std::lock_guard lock(mutex_);
        return tokens_.empty();
    }
    // Whether an entry's id starts with `prefix`.
    bool any_prefixed(std::string_view prefix) const {
        std::lock_guard lock(mutex_);
        for (const auto& entry : tokens_)
            if (entry.first.starts_with(prefix)) return true;
        return false;
    }
    std::vector<std::string> keys() const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        out.reserve(tokens_.size());
        for (const auto& entry : tokens_) out.push_back(entry.first);
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::string, core::CancellationToken> tokens_;
};

inline constexpr std::string_view kStorageMovingText = "model storage is moving; try again when it has finished";

// Keeps writers under the root and a move of the root apart. A writer (a download or runtime
// install while it registers its task, a model start, a deletion, a parameter change) holds a use
// while it works; a move begins only when no use is held and its own check passes, and while it
// runs every new use is refused. Jobs that already run are in the task maps, which the move's
// check reads under the same lock, so a job either is seen there or sees the move.
class RootUseGate {
public:
    class Use {
    public:
        Use() = default;
        explicit Use(RootUseGate* gate) : gate_(gate) {}
        Use(Use&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
        Use& operator=(Use&& other) noexcept {
            if (this != &other) {
                release();
                gate_ = std::exchange(other.gate_, nullptr);
            }
            return *this;
        }
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;
        ~Use() { release(); }

    private:
        void release() {
            if (!gate_) return;
            std::lock_guard lock(gate_->mutex_);
            --gate_->uses_;
            gate_ = nullptr;
        }
        RootUseGate* gate_ = nullptr;
    };

    // A use, refused with kStorageMovingText while a move runs.
    core::Result<Use> enter() {
        std::lock_guard lock(mutex_);
        if (moving_) return core::fail(std::string(kStorageMovingText));
        ++uses_;
        return Use(this);
    }
    // A use that cannot be refused: for a job that has already run and only reports its end.
    Use hold() {
        std::lock_guard lock(mutex_);
        ++uses_;
        return Use(this);
    }
    // Marks a move as running when none runs, no use is held and `check` (called under the lock)
    // passes; false otherwise.
    template <class F>
    bool begin_move(F&& check) {
        std::lock_guard lock(mutex_);
        if (moving_ || uses_ > 0 || !check()) return false;
        moving_ = true;
        return true;
    }
    void end_move() {
        std::lock_guard lock(mutex_);
        moving_ = false;
    }
    bool moving() const {
        std::lock_guard lock(mutex_);
        return moving_;
    }

private:
    mutable std::mutex mutex_;
    size_t uses_ = 0;
    bool moving_ = false;
};

class LocalModelManager {
public:
    // `hub_base_url` is the model hub's address without a trailing slash.
    LocalModelManager(std::filesystem::path root, std::shared_ptr<platform::HardwareSource> hardware,
                      const core::Clock* clock, std::string hub_base_url);

    // A copy of the current root, taken under the root lock's shared side.
    std::filesystem::path root() const;
    // Puts a new root in (the storage move), under the exclusive side.
    void set_root(std::filesystem::path root);

    // Unix milliseconds for the record times; 0 for a clock before 1970.
    uint64_t now_ms() const;
    const core::Clock& clock() const { return *clock_; }
    platform::HardwareSource& hardware_source() const { return *hardware_; }
    const std::string& hub_base_url() const { return hub_base_url_; }

    // The local model state, taken by the hardware probe for its whole run (its programs
    // included) and by the server's start, stop and checks.
    std::mutex state_mutex;
    LocalModelState state;
    // The carried runtime archive, read under its own lock.
    EmbeddedRuntimeArchive embedded_runtime() const;
    void set_embedded_runtime(EmbeddedRuntimeArchive archive);

    // The server's readiness wait: attempts and the pause after each failed one.
    int server_ready_attempts = 120;
    std::chrono::milliseconds server_ready_interval{250};

    // Running model downloads and runtime installs.
    LocalTaskMap download_tasks;
    LocalTaskMap runtime_tasks;
    // Serialises every read-change-write of "activity.json".
    std::mutex activity_mutex;
    // Serialises every read-change-write of "parameters.json", so overlapping changes of two
    // models both stay.
    std::mutex parameters_mutex;
    // Serialises every read-change-write of "manifest.json" (a finished download, a deletion, the
    // move of the tree), so two of them at once never lose a record.
    std::mutex manifest_mutex;
    // Writers under the root against a move of it.
    RootUseGate root_use;

    // The runtime project's release API (no trailing slash), read at start-up.
    std::string releases_base_url = "https://api.github.com";
    // A download is written, recorded and reported in pieces of this many bytes, or of what
    // arrived within the interval when the transfer is slow.
    size_t download_piece_bytes = 4u * 1024u * 1024u;
    std::chrono::milliseconds download_piece_interval{1000};
    // Limits of the download requests: establishing the connection, and the longest silence of a
    // server in the middle of a transfer.
    std::chrono::milliseconds download_connect_limit{30000};
    std::chrono::milliseconds download_idle_limit{120000};

private:
    mutable std::shared_mutex archive_mutex_;
    EmbeddedRuntimeArchive archive_;
    mutable std::shared_mutex root_mutex_;
    std::filesystem::path root_;
    std::shared_ptr<platform::HardwareSource> hardware_;
    const core::Clock* clock_;
    std::string hub_base_url_;
};

}  // namespace kestrune::local_models
