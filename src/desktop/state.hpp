// AppState: the one shared application state that command bodies receive. Start-up builds it once
// (store pool, data paths, the configuration of the run, the maps of running work) and it lives
// until exit. No member is replaced after start-up; what changes is the content behind the locks
// (one lock per map) and the flags.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/cancel.hpp"
#include "core/clock.hpp"
#include "db/recovery.hpp"
#include "desktop/user_config.hpp"

namespace kestrune::db {
class Pool;
}
namespace kestrune::agent {
class TeamRuntime;
}

namespace kestrune::desktop {

// A value behind its own mutex.
template <class T>
class Locked {
public:
    // Runs f(T&) with the lock held; keep it short and never call out (model, MCP, process).
    template <class F>
    auto with(F&& f) {
        std::lock_guard lock(mutex_);
        return f(value_);
    }
    template <class F>
    auto with(F&& f) const {
        std::lock_guard lock(mutex_);
        return f(value_);
    }

private:
    mutable std::mutex mutex_;
    T value_{};
};

// The folders in force for this run, fixed at start-up.
struct AppPaths {
    // The user's home folder; the default data root when the home folder is unknown.
    std::filesystem::path home_dir;
    std::filesystem::path data_root;
    std::filesystem::path artifacts_dir;
    std::filesystem::path local_models_dir;
};

// The local PIN's wrong-try counter. Verification holds `mutex` across the whole check, so
// concurrent tries are counted one by one.
struct PinAttempts {
    std::mutex mutex;
    int failures = 0;
    std::optional<std::chrono::steady_clock::time_point> locked_until;
};

struct AppState {
    // The store's connection pool; null until start-up has opened the database.
    std::shared_ptr<db::Pool> pool;
    // The data root (~/.Kestrune unless the configuration moves it) and the app's own folder
    // ($XDG_DATA_HOME/com.kestrune.desktop). data_root equals paths.data_root.
    std::filesystem::path data_root;
    std::filesystem::path app_data_dir;
    AppPaths paths;

    // The configuration of the run: read under a shared lock, replaced only by update_user_config
    // under the exclusive one (held across validation, the file write and the replacement).
    mutable std::shared_mutex user_config_mutex;
    UserConfig user_config;
    UserConfig user_config_copy() const {
        std::shared_lock lock(user_config_mutex);
        return user_config;
    }

    // Turns interrupted by the previous exit, reported once to the interface.
    Locked<std::vector<db::InterruptedTurn>> pending_interrupted;
    // Session id (or model-test operation id) -> the token that cancels its running work.
    Locked<std::unordered_map<std::string, core::CancellationToken>> running_turns;

    std::atomic<bool> tray_available{false};
    std::atomic<bool> tray_refresh_pending{false};
    // The previous run left "running.marker" behind and this run wrote a new one.
    std::atomic<bool> unclean_shutdown{false};

    // The team runtime (durable task graph, budget ledger); built by start-up over `pool`.
    std::shared_ptr<agent::TeamRuntime> team;

    PinAttempts pin_attempts;
    // Time source of the PIN lockout (tests use a manual clock).
    const core::Clock* clock = &core::system_clock();
};

}  // namespace kestrune::desktop
