// The local PIN of the lock screen. The interface sends a SHA-256 digest of ":" + PIN; a 4-8 digit
// PIN is found from that digest in microseconds, so the digest is stored only as
// "pbkdf2-sha256$<iterations>$<salt hex>$<hash hex>" and compared in constant time, and five wrong
// tries in a row lock verification for 30 s. A plain digest stored by an older build verifies once
// and is replaced by the derived form.
//
// The lock itself lives in the shell, not in the page: a process that finds a PIN stored starts
// locked, and until the right PIN is verified the dispatcher and the bridge answer every command
// but the lock screen's own with "locked", so neither a stale page nor a new tab reaches the
// user's data. The lock screen's commands (desktop/commands/pin.hpp) call into this file.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/result.hpp"

namespace kestrune::db {
class Pool;
}

namespace kestrune::desktop {

inline constexpr std::string_view kPinHashKey = "local_pin.hash";
inline constexpr std::string_view kPinSaltKey = "local_pin.salt";
inline constexpr std::string_view kPinSchemePrefix = "pbkdf2-sha256$";
inline constexpr int kPinIterations = 100'000;
inline constexpr int kPinMaxFailures = 5;
inline constexpr std::chrono::seconds kPinLockout{30};

// The stored form of a digest, with a fresh random salt.
core::Result<std::string> derive_pin_record(std::string_view digest, int iterations = kPinIterations);
// Whether the digest matches a stored form (derived or plain).
bool pin_record_matches(std::string_view record, std::string_view digest);

// The lock of this run and its wrong-try counter. Verification holds the counter's mutex across
// the whole check, so concurrent tries are counted one by one.
class LocalPin {
public:
    // Whether commands other than the lock screen's are refused.
    bool locked() const { return locked_.load(); }
    // Start-up: locks the app when a PIN is stored. A store that cannot say locks it as well, so a
    // failing read never opens the app.
    void lock_when_stored(db::Pool& pool);

    // Compares the digest with the stored PIN; the right one unlocks the app. "too many attempts;
    // try again in {n} s" while locked out. `clock` times the lockout.
    core::Result<bool> verify(db::Pool& pool, std::string_view hash, const core::Clock& clock);

private:
    std::mutex mutex_;
    int failures_ = 0;
    std::optional<std::chrono::steady_clock::time_point> locked_until_;
    std::atomic<bool> locked_{false};
};

// `clock` stamps the stored settings.
core::Status set_local_pin(db::Pool& pool, std::string_view hash, std::string_view salt, const core::Clock& clock);
core::Result<bool> has_local_pin(db::Pool& pool);
core::Status clear_local_pin(db::Pool& pool);

// The refusal of a command sent while the app is locked.
inline constexpr std::string_view kLockedText = "locked";

// Whether `command` runs while the app is locked: the PIN checks and the window operations the
// lock screen itself uses (its title bar, its window size, whether there is a window, quitting).
bool runs_while_locked(std::string_view command);

}  // namespace kestrune::desktop
