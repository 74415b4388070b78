#include "desktop/local_pin.hpp"

#include <algorithm>
#include <charconv>
#include <mutex>
#include <vector>

#include <openssl/rand.h>

#include "core/failure.hpp"
#include "core/hex.hpp"
#include "core/log.hpp"
#include "db/pool.hpp"
#include "db/repository/app_setting.hpp"
#include "desktop/error_text.hpp"
#include "security/constant_time.hpp"
#include "security/pbkdf2.hpp"

namespace kestrune::desktop {
namespace pin_detail {
constexpr std::string_view kTarget = "kestrune_desktop_lib::pin";
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kHashBytes = 32;
constexpr int kMaxIterations = 10'000'000;

std::optional<std::string> pbkdf2_hex(std::string_view digest, std::string_view salt, int iterations) {
    auto key = security::pbkdf2_sha256(digest, salt, iterations, kHashBytes);
    if (!key) return std::nullopt;
    return core::hex_encode(*key);
}

core::Status upsert_setting(db::Pool& pool, std::string_view key, std::string_view value, const core::Clock* clock) {
    auto done = db::upsert_app_setting(pool, key, value, db::StoreEnv{.clock = clock});
    if (!done) return core::fail(command_error(done.error()));
    return core::ok();
}

}  // namespace pin_detail

core::Result<std::string> derive_pin_record(std::string_view digest, int iterations) {
    std::string salt(pin_detail::kSaltBytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), static_cast<int>(salt.size())) != 1)
        return core::fail("random salt unavailable");
    auto hash = pin_detail::pbkdf2_hex(digest, salt, iterations);
    if (!hash) return core::fail("PIN key derivation failed");
    return std::string(kPinSchemePrefix) + std::to_string(iterations) + "$" + core::hex_encode(salt) + "$" + *hash;
}

bool pin_record_matches(std::string_view record, std::string_view digest) {
    if (!record.starts_with(kPinSchemePrefix)) return security::constant_time_equal(record, digest);
    std::string_view rest = record.substr(kPinSchemePrefix.size());
    auto first = rest.find('$');
    if (first == std::string_view::npos) return false;
    auto second = rest.find('$', first + 1);
    if (second == std::string_view::npos) return false;
    std::string_view iter_text = rest.substr(0, first);
    int iterations = 0;
    auto [ptr, ec] = std::from_chars(iter_text.data(), iter_text.data() + iter_text.size(), iterations);
    if (ec != std::errc() || ptr != iter_text.data() + iter_text.size() || iterations < 1 ||
        iterations > pin_detail::kMaxIterations)
        return false;
    auto salt = core::hex_decode(rest.substr(first + 1, second - first - 1));
    if (!salt) return false;
    auto hash = pin_detail::pbkdf2_hex(digest, *salt, iterations);
    return hash && security::constant_time_equal(*hash, rest.substr(second + 1));
}

core::Status set_local_pin(db::Pool& pool, std::string_view hash, std::string_view salt, const core::Clock& clock) {
    auto record = TRY(derive_pin_record(hash));
    TRY(pin_detail::upsert_setting(pool, kPinHashKey, record, &clock));
    TRY(pin_detail::upsert_setting(pool, kPinSaltKey, salt, &clock));
    return core::ok();
}

core::Result<bool> LocalPin::verify(db::Pool& pool, std::string_view hash, const core::Clock& clock) {
    std::lock_guard lock(mutex_);
    const auto now = clock.steady_now();
    if (locked_until_) {
        if (now < *locked_until_) {
            auto left = std::chrono::ceil<std::chrono::seconds>(*locked_until_ - now).count();
            return core::fail("too many attempts; try again in " + std::to_string(left) + " s",
                              core::failure<core::FailureCode::pin_locked>(left));
        }
        locked_until_.reset();
    }
    auto row = db::get_app_setting(pool, kPinHashKey);
    if (!row) return core::fail(command_error(row.error()));
    if (!*row) return false;
    const std::string& stored = (*row)->value;
    if (!pin_record_matches(stored, hash)) {
        if (++failures_ >= kPinMaxFailures) {
            failures_ = 0;
            locked_until_ = now + kPinLockout;
        }
        return false;
    }
    failures_ = 0;
    locked_.store(false);
    if (!stored.starts_with(kPinSchemePrefix)) {
        // A digest stored in the clear by an older build: replace it now that it is known.
        auto upgraded = derive_pin_record(hash);
        core::Status saved = upgraded ? pin_detail::upsert_setting(pool, kPinHashKey, *upgraded, &clock)
                                      : core::Status(std::unexpected(upgraded.error()));
        if (!saved)
            core::log::warn(pin_detail::kTarget, "failed to upgrade the stored PIN digest",
                            {{"error", saved.error().full_text()}});
    }
    return true;
}

core::Result<bool> has_local_pin(db::Pool& pool) {
    auto count = db::count_app_settings(pool, kPinHashKey);
    if (!count) return core::fail(command_error(count.error()));
    return *count > 0;
}

core::Status clear_local_pin(db::Pool& pool) {
    if (auto gone = db::delete_app_setting(pool, kPinHashKey); !gone) return core::fail(command_error(gone.error()));
    if (auto gone = db::delete_app_setting(pool, kPinSaltKey); !gone) return core::fail(command_error(gone.error()));
    return core::ok();
}

bool runs_while_locked(std::string_view command) {
    // The window list only says whether the page has a native window around it, which the lock
    // screen needs for its tooltips and its hand-over.
    static constexpr std::string_view kAllowed[] = {"has_local_pin",          "verify_local_pin",
                                                    "window_action",          "set_window_mode",
                                                    "set_window_flight_mode", "quit_app",
                                                    "plugin:window|get_all_windows"};
    return std::find(std::begin(kAllowed), std::end(kAllowed), command) != std::end(kAllowed);
}

void LocalPin::lock_when_stored(db::Pool& pool) {
    auto stored = has_local_pin(pool);
    if (!stored)
        core::log::warn(pin_detail::kTarget, "cannot tell whether a PIN is stored; starting locked",
                        {{"error", stored.error().full_text()}});
    locked_.store(!stored || *stored);
}

}  // namespace kestrune::desktop
