// The legacy keychain: keys that earlier releases kept in the operating system's keychain. It is
// only ever read; load_credential moves what it finds into the credential file. On Linux it is the
// Secret Service through libsecret when one answers, otherwise an empty keychain.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace kestrune::security {

inline constexpr const char* kLegacyServiceName = "kestrune.credential";
inline constexpr const char* kLegacyAlternateServiceName = "zuv.credential";

struct KeychainLookup {
    enum class Kind {
        found,          // `text` is the secret
        no_entry,       // nothing stored under the pair
        create_failed,  // the entry could not be opened; `text` is the layer's reason
        failed,         // the read failed; `text` is the layer's reason
    };
    Kind kind = Kind::no_entry;
    std::string text;
};

class LegacyKeychain {
public:
    virtual ~LegacyKeychain() = default;
    // Reads the generic credential stored for (service, account). Blocking, with its own limit.
    virtual KeychainLookup lookup(const std::string& service, const std::string& account) = 0;
};

// Holds nothing: every look-up answers no_entry.
class EmptyKeychain final : public LegacyKeychain {
public:
    KeychainLookup lookup(const std::string&, const std::string&) override { return {}; }
};

// An in-memory keychain for tests: stored pairs answer found, pairs set to fail answer the given
// failure, and every look-up is recorded in order.
class MemoryKeychain final : public LegacyKeychain {
public:
    void put(const std::string& service, const std::string& account, const std::string& secret);
    void fail(const std::string& service, const std::string& account, KeychainLookup::Kind kind,
              const std::string& text);
    std::vector<std::pair<std::string, std::string>> lookups() const;
    KeychainLookup lookup(const std::string& service, const std::string& account) override;

private:
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, KeychainLookup> answers_;
    std::vector<std::pair<std::string, std::string>> lookups_;
};

// The Secret Service keychain when this build has libsecret and a session bus is configured;
// otherwise an EmptyKeychain. Never starts a bus of its own.
std::shared_ptr<LegacyKeychain> make_system_keychain();

// The process-wide keychain load_credential reads; created on first use by make_system_keychain.
// Passing nullptr goes back to the system keychain.
std::shared_ptr<LegacyKeychain> legacy_keychain();
void set_legacy_keychain(std::shared_ptr<LegacyKeychain> keychain);

}  // namespace kestrune::security
