#include "security/keychain.hpp"

namespace kestrune::security {

// Defined in secret_service_keychain.cpp: the Secret Service keychain, or nullptr when this build
// or this session has none.
std::shared_ptr<LegacyKeychain> make_secret_service_keychain();

namespace keychain_detail {

struct GlobalKeychain {
    std::mutex mutex;
    std::shared_ptr<LegacyKeychain> keychain;
};

GlobalKeychain& global_keychain() {
    static GlobalKeychain global;
    return global;
}

}  // namespace keychain_detail

void MemoryKeychain::put(const std::string& service, const std::string& account, const std::string& secret) {
    std::lock_guard lock(mutex_);
    answers_[{service, account}] = KeychainLookup{KeychainLookup::Kind::found, secret};
}

void MemoryKeychain::fail(const std::string& service, const std::string& account, KeychainLookup::Kind kind,
                          const std::string& text) {
    std::lock_guard lock(mutex_);
    answers_[{service, account}] = KeychainLookup{kind, text};
}

std::vector<std::pair<std::string, std::string>> MemoryKeychain::lookups() const {
    std::lock_guard lock(mutex_);
    return lookups_;
}

KeychainLookup MemoryKeychain::lookup(const std::string& service, const std::string& account) {
    std::lock_guard lock(mutex_);
    lookups_.emplace_back(service, account);
    auto it = answers_.find({service, account});
    if (it == answers_.end()) return {};
    return it->second;
}

std::shared_ptr<LegacyKeychain> make_system_keychain() {
    if (auto secret_service = make_secret_service_keychain()) return secret_service;
    return std::make_shared<EmptyKeychain>();
}

std::shared_ptr<LegacyKeychain> legacy_keychain() {
    auto& global = keychain_detail::global_keychain();
    std::lock_guard lock(global.mutex);
    if (!global.keychain) global.keychain = make_system_keychain();
    return global.keychain;
}

void set_legacy_keychain(std::shared_ptr<LegacyKeychain> keychain) {
    auto& global = keychain_detail::global_keychain();
    std::lock_guard lock(global.mutex);
    global.keychain = keychain ? std::move(keychain) : make_system_keychain();
}

}  // namespace kestrune::security
