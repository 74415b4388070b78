#include "security/credential.hpp"

#include <time.h>

#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "core/base64.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "security/file_store.hpp"
#include "security/keychain.hpp"
#include "security/user_key.hpp"

namespace kestrune::security {
namespace credential_detail {

constexpr std::string_view kLogTarget = "kestrune_security::credential";

struct DataDirSetting {
    std::mutex mutex;
    std::optional<std::filesystem::path> dir;
};

DataDirSetting& data_dir_setting() {
    static DataDirSetting setting;
    return setting;
}

core::Result<std::string> decode_entry(std::string_view service, const StoredSecret& entry) {
    if (entry.scheme == kSchemePlain) return entry.value;
    if (entry.scheme == kSchemeUserKey || entry.scheme == kSchemeDpapiUser) {
        auto bytes = core::base64_decode(entry.value);
        if (!bytes) {
            return core::fail(bytes.error().context(
                fmt::format("stored credential for {} is not valid base64; re-save the API key", service)));
        }
        if (entry.scheme == kSchemeDpapiUser) {
            // Written by the Windows build; its account-bound protection cannot be undone here.
            return core::fail(core::Error("Windows data protection is not available on this system")
                                  .context(fmt::format("stored credential for {} could not be decrypted with the "
                                                       "current Windows account; re-save the API key",
                                                       service)));
        }
        auto plain = unprotect_with_user_key(*bytes);
        // The keyring that keeps the key is away: the value is intact and opens again later, so
        // the error says that and nothing else.
        if (!plain && plain.error().kind() == kKeyringAwayKind) return core::fail(std::move(plain).error());
        if (!plain) {
            return core::fail(plain.error().context(fmt::format(
                "stored credential for {} could not be decrypted with the current user key; re-save the API key",
                service)));
        }
        if (!core::unicode::is_valid_utf8(*plain)) {
            return core::fail(core::Error("invalid utf-8 sequence")
                                  .context(fmt::format(
                                      "decrypted credential for {} is not valid UTF-8; re-save the API key", service)));
        }
        return std::move(*plain);
    }
    return core::fail(fmt::format("credential for {} uses unsupported storage scheme {}; re-save the API key", service,
                                  entry.scheme));
}

// The other legacy service name for the same key, when the service begins with one of them.
std::optional<std::string> alternate_service(std::string_view service) {
    std::string_view primary = kLegacyServiceName;
    std::string_view alternate = kLegacyAlternateServiceName;
    if (service.starts_with(primary)) return std::string(alternate) + std::string(service.substr(primary.size()));
    if (service.starts_with(alternate)) return std::string(primary) + std::string(service.substr(alternate.size()));
    return std::nullopt;
}

}  // namespace credential_detail

std::filesystem::path credential_data_dir() {
    auto& setting = credential_detail::data_dir_setting();
    {
        std::lock_guard lock(setting.mutex);
        if (setting.dir) return *setting.dir;
    }
    if (auto home = user_home_dir()) return *home / ".Kestrune";
    return std::filesystem::path(".Kestrune");
}

void set_credential_data_dir(std::filesystem::path dir) {
    auto& setting = credential_detail::data_dir_setting();
    std::lock_guard lock(setting.mutex);
    setting.dir = std::move(dir);
}

int64_t filetime_now_ms() {
    struct timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    if (ts.tv_sec < 0) return 0;
    return static_cast<int64_t>(ts.tv_sec) * 1000 + static_cast<int64_t>(ts.tv_nsec) / 1'000'000;
}

std::string mask_secret_tail(std::string_view secret) {
    if (secret.size() < 5) return "****";
    size_t start = secret.size() - 4;
    // Widen to the start of the character the tail begins inside, so the mask stays valid text.
    while (start > 0 && (static_cast<unsigned char>(secret[start]) & 0xC0) == 0x80) --start;
    return std::string("\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022") +
           core::unicode::repair_utf8(secret.substr(start));
}

core::Result<std::optional<std::string>> open_keychain_entry(std::string_view service, std::string_view account) {
    auto reply = legacy_keychain()->lookup(std::string(service), std::string(account));
    switch (reply.kind) {
        case KeychainLookup::Kind::found:
            return std::optional<std::string>(std::move(reply.text));
        case KeychainLookup::Kind::no_entry:
            return std::optional<std::string>();
        case KeychainLookup::Kind::create_failed:
            return core::fail(core::Error(reply.text).context("keychain entry could not be created"));
        case KeychainLookup::Kind::failed:
            break;
    }
    return core::fail(fmt::format("failed to load credential: {}", reply.text));
}

core::Result<std::optional<std::string>> load_credential(std::string_view service, std::string_view account) {
    namespace d = credential_detail;
    auto dir = credential_data_dir();
    {
        auto lock = lock_credential_store();
        auto document = read_credential_file(dir);
        if (auto by_service = document.entries.find(std::string(service)); by_service != document.entries.end()) {
            if (auto entry = by_service->second.find(std::string(account)); entry != by_service->second.end()) {
                auto key = TRY(d::decode_entry(service, entry->second));
                return std::optional<std::string>(std::move(key));
            }
        }
    }

    std::optional<std::string> found;
    auto first = open_keychain_entry(service, account);
    if (!first) {
        core::log::debug(d::kLogTarget, "legacy keychain read failed; continuing without it",
                         {{"error", first.error().full_text()}, {"service", std::string(service)}});
        return std::optional<std::string>();
    }
    if (*first) {
        found = std::move(*first);
    } else {
        auto alternate = d::alternate_service(service);
        if (!alternate) return std::optional<std::string>();
        auto second = open_keychain_entry(*alternate, account);
        if (!second) {
            core::log::debug(d::kLogTarget, "legacy keychain read failed; continuing without it",
                             {{"error", second.error().full_text()}, {"alternate_service", *alternate}});
            return std::optional<std::string>();
        }
        if (!*second) return std::optional<std::string>();
        found = std::move(*second);
    }

    // The key moves into the file under the requested service; the keychain entry stays.
    if (auto saved = save_credential_entry(dir, service, account, *found); saved) {
        core::log::info(d::kLogTarget, "legacy keychain credential migrated to local credential file",
                        {{"service", std::string(service)}});
    } else {
        core::log::warn(d::kLogTarget, "legacy keychain credential migration deferred",
                        {{"error", saved.error().full_text()}, {"service", std::string(service)}});
    }
    return found;
}

core::Status store_credential(std::string_view service, std::string_view account, std::string_view secret) {
    TRY(save_credential_entry(credential_data_dir(), service, account, secret));
    core::log::info(credential_detail::kLogTarget,
                    fmt::format("credential stored: service={}, account={}", service, account));
    return core::ok();
}

core::Status delete_credential(std::string_view service, std::string_view account) {
    auto dir = credential_data_dir();
    {
        auto lock = lock_credential_store();
        auto document = read_credential_file(dir);
        bool removed = false;
        if (auto by_service = document.entries.find(std::string(service)); by_service != document.entries.end()) {
            removed = by_service->second.erase(std::string(account)) > 0;
            if (by_service->second.empty()) document.entries.erase(by_service);
        }
        if (removed) {
            if (auto written = write_credential_file(dir, document); !written) {
                return core::fail(written.error().context(
                    fmt::format("failed to persist credential file {} after delete (service={})",
                                credential_file_path(dir).string(), service)));
            }
        }
    }
    core::log::info(credential_detail::kLogTarget,
                    fmt::format("credential deleted: service={}, account={}", service, account));
    return core::ok();
}

}  // namespace kestrune::security
