// How the user key moves between its file and a keyring, over a keyring that can be told to
// misbehave in the ways a real one rarely shows on demand (giving back another key, refusing a
// store after answering a look-up). The real keyring is exercised in the desktop end-to-end tests.
#include <gtest/gtest.h>

#include <mutex>

#include "credential_fixture.hpp"
#include "security/file_store.hpp"
#include "security/user_key.hpp"

namespace kestrune::test {
namespace {

namespace sec = kestrune::security;
using VaultKind = sec::KeyVaultAnswer::Kind;

// A keyring in memory: what it holds, and switches for refusing or corrupting.
class ScriptedVault final : public sec::KeyVault {
public:
    sec::KeyVaultAnswer load() override {
        std::lock_guard lock(mutex);
        ++loads;
        if (refuse_load) return {held ? VaultKind::locked : VaultKind::refused, {}, "the keyring is locked"};
        if (!held) return {VaultKind::empty, {}, {}};
        return {VaultKind::found, give_back_other ? std::string(44, 'A') : *held, {}};
    }
    sec::KeyVaultAnswer store(const std::string& secret) override {
        std::lock_guard lock(mutex);
        ++stores;
        if (refuse_store) return {VaultKind::refused, {}, "the keyring refused"};
        held = secret;
        return {VaultKind::stored, {}, {}};
    }

    std::mutex mutex;
    std::optional<std::string> held;
    bool refuse_load = false;
    bool refuse_store = false;
    bool give_back_other = false;
    int loads = 0;
    int stores = 0;
};

class UserKeyVaultTest : public CredentialStoreTest {
protected:
    void use(std::shared_ptr<ScriptedVault> v) {
        vault = std::move(v);
        sec::set_user_key_vault(vault);
    }
    std::shared_ptr<ScriptedVault> vault;
};

TEST_F(UserKeyVaultTest, AFileKeyMovesOnlyWhenTheKeyringGivesItBackAndStoredKeysOpenWithIt) {
    struct Case {
        std::string name;
        bool refuse_store, give_back_other, foreign_entry;
        bool file_kept, in_vault;
        std::string warning;  // empty: none
    };
    const std::vector<Case> cases = {
        {"moves", false, false, false, false, true, ""},
        {"store refused", true, false, false, true, false, "reason=\"the keyring refused\""},
        {"another key back", false, true, false, true, false,
         "reason=\"the keyring did not give the stored key back\""},
        {"stored keys do not open", false, false, true, true, true,
         "credential key file kept: the stored API keys do not open with its key"},
    };
    for (const auto& c : cases) {
        sec::set_user_key_vault(nullptr);
        std::filesystem::remove_all(temp_.path() / "xdg");
        std::filesystem::remove_all(data_dir_);
        ASSERT_TRUE(sec::store_credential("svc", "acct", "sk-" + c.name)) << c.name;
        ASSERT_TRUE(std::filesystem::exists(key_file()));
        if (c.foreign_entry) {
            // An entry sealed under some other key: the only one in the file.
            auto doc = sec::read_credential_file(data_dir_);
            doc.entries["svc"]["acct"].value = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
            ASSERT_TRUE(sec::write_credential_file(data_dir_, doc));
        }
        auto v = std::make_shared<ScriptedVault>();
        v->refuse_store = c.refuse_store;
        v->give_back_other = c.give_back_other;
        use(v);
        log_.clear();

        auto loaded = sec::load_credential("svc", "acct");
        if (c.foreign_entry) {
            EXPECT_FALSE(loaded) << c.name;
        } else {
            ASSERT_TRUE(loaded) << c.name;
            EXPECT_EQ(loaded->value_or(""), "sk-" + c.name) << c.name;
        }
        EXPECT_EQ(std::filesystem::exists(key_file()), c.file_kept) << c.name;
        EXPECT_EQ(vault->held.has_value(), !c.refuse_store) << c.name;
        if (c.warning.empty()) {
            EXPECT_EQ(log_.find("WARN"), std::string::npos) << c.name << "\n" << log_;
            EXPECT_NE(log_.find("credential key moved from its file into the keyring"), std::string::npos) << log_;
        } else {
            EXPECT_NE(log_.find(c.warning), std::string::npos) << c.name << "\n" << log_;
        }
        // Later uses ask the keyring no more and warn no more.
        const int loads = vault->loads;
        ASSERT_TRUE(sec::store_credential("svc", "second", "sk-second")) << c.name;
        EXPECT_EQ(sec::load_credential("svc", "second")->value_or(""), "sk-second") << c.name;
        EXPECT_EQ(vault->loads, loads) << c.name;
        if (!c.warning.empty()) {
            size_t warnings = 0;
            for (size_t at = log_.find(c.warning); at != std::string::npos; at = log_.find(c.warning, at + 1))
                ++warnings;
            EXPECT_EQ(warnings, 1u) << c.name << "\n" << log_;
        }
        EXPECT_EQ(std::filesystem::exists(key_file()), c.file_kept) << c.name;
    }
}

TEST_F(UserKeyVaultTest, AFirstKeyIsMadeInTheKeyringAndALockedOneLeavesTheFileInUse) {
    use(std::make_shared<ScriptedVault>());
    ASSERT_TRUE(sec::store_credential("svc", "acct", "sk-made-in-keyring"));
    EXPECT_FALSE(std::filesystem::exists(key_file()));
    ASSERT_TRUE(vault->held);
    EXPECT_NE(log_.find("credential key created in the keyring"), std::string::npos) << log_;
    const std::string held = *vault->held;

    // Locked at the next start: nothing readable, nothing lost, a new key goes into a file.
    auto locked = std::make_shared<ScriptedVault>();
    locked->held = held;
    locked->refuse_load = true;
    use(locked);
    log_.clear();
    // The key is in the keyring, only locked: said so, with no advice to save the key again.
    auto unreadable = sec::load_credential("svc", "acct");
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().message(), sec::kKeyringLockedText);
    EXPECT_EQ(unreadable.error().kind(), sec::kKeyringAwayKind);
    ASSERT_TRUE(sec::store_credential("svc", "other", "sk-made-in-file"));
    EXPECT_TRUE(std::filesystem::exists(key_file()));
    EXPECT_EQ(mode_of(key_file()), 0600u);
    EXPECT_NE(log_.find("the keyring does not keep the credential key; using the key file instead reason=\"the "
                        "keyring is locked\""),
              std::string::npos)
        << log_;
    // Each failed use asks the locked keyring again (the user may unlock it at any time), with
    // no warning more; a value the file's key opens does not ask.
    const int loads = locked->loads;
    EXPECT_FALSE(sec::load_credential("svc", "acct"));
    EXPECT_EQ(locked->loads, loads + 1);
    EXPECT_EQ(sec::load_credential("svc", "other")->value_or(""), "sk-made-in-file");
    EXPECT_EQ(locked->loads, loads + 1);
    size_t warnings = 0;
    for (size_t at = log_.find("WARN"); at != std::string::npos; at = log_.find("WARN", at + 1)) ++warnings;
    EXPECT_EQ(warnings, 1u) << log_;

    // Unlocked while the process runs: the next use gets the key back.
    {
        std::lock_guard lock(locked->mutex);
        locked->refuse_load = false;
    }
    EXPECT_EQ(sec::load_credential("svc", "acct")->value_or(""), "sk-made-in-keyring");

    // Open again: the keyring's key and the file's key each open their own entries, and the file
    // (holding a different key) stays.
    auto open = std::make_shared<ScriptedVault>();
    open->held = held;
    use(open);
    EXPECT_EQ(sec::load_credential("svc", "acct")->value_or(""), "sk-made-in-keyring");
    EXPECT_EQ(sec::load_credential("svc", "other")->value_or(""), "sk-made-in-file");
    EXPECT_TRUE(std::filesystem::exists(key_file()));
    EXPECT_EQ(open->stores, 0);
}

}  // namespace
}  // namespace kestrune::test
