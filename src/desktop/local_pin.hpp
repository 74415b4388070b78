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

#include <chrono>
#include <string>
#include <string_view>

#include "core/result.hpp"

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

struct AppState;

core::Status set_local_pin(AppState& state, std::string_view hash, std::string_view salt);
// "too many attempts; try again in {n} s" while locked out.
core::Result<bool> verify_local_pin(AppState& state, std::string_view hash);
core::Result<bool> has_local_pin(AppState& state);
core::Status clear_local_pin(AppState& state);

// The refusal of a command sent while the app is locked.
inline constexpr std::string_view kLockedText = "locked";

// Whether `command` runs while the app is locked: the PIN checks and the window operations the
// lock screen itself uses (its title bar, its window size, quitting).
bool runs_while_locked(std::string_view command);

// Start-up: locks the app when a PIN is stored. A store that cannot say locks it as well, so a
// failing read never opens the app.
void lock_when_pin_stored(AppState& state);

}  // namespace kestrune::desktop
