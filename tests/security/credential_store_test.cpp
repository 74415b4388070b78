#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <vector>

#include "core/base64.hpp"
#include "credential_fixture.hpp"
#include "security/file_store.hpp"
#include "security/user_key.hpp"

namespace kestrune::test {
namespace {

namespace sec = kestrune::security;

constexpr const char* kService = "kestrune.credential";

// Builds the expected file text from the parts a store chooses itself (value and time).
std::string one_entry_layout(const std::string& service, const std::string& account, const std::string& value,
                             int64_t updated) {
    return "{\n  \"version\": 1,\n  \"entries\": {\n    \"" + service + "\": {\n      \"" + account +
           "\": {\n        \"scheme\": \"aes256gcm-user\",\n        \"value\": \"" + value +
           "\",\n        \"updated_at_ms\": " + std::to_string(updated) + "\n      }\n    }\n  }\n}";
}

TEST_F(CredentialStoreTest, StoreWritesTheExactLayoutAndLoadsTheKeyBack) {
    const std::string key = "sk-test-0123456789abcdef";
    int64_t before = sec::filetime_now_ms();
    ASSERT_TRUE(sec::store_credential(kService, "provider-1", key));
    int64_t after = sec::filetime_now_ms();

    auto text = read_file(credentials_file());
    auto doc = nlohmann::json::parse(text);
    const auto& entry = doc["entries"][kService]["provider-1"];
    std::string value = entry["value"];
    int64_t updated = entry["updated_at_ms"];
    EXPECT_GE(updated, before);
    EXPECT_LE(updated, after);
    EXPECT_EQ(text, one_entry_layout(kService, "provider-1", value, updated));

    // nonce + ciphertext + tag, nothing of the key in clear
    auto sealed = core::base64_decode(value);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->size(), 12 + key.size() + 16);
    EXPECT_EQ(core::base64_encode(*sealed), value);

    auto loaded = sec::load_credential(kService, "provider-1");
    ASSERT_TRUE(loaded) << loaded.error().full_text();
    ASSERT_TRUE(loaded->has_value());
    EXPECT_EQ(**loaded, key);

    EXPECT_EQ(mode_of(credentials_file()), 0600u);
    EXPECT_EQ(mode_of(data_dir_), 0700u);
    EXPECT_EQ(mode_of(key_file()), 0600u);
    EXPECT_EQ(std::filesystem::file_size(key_file()), 32u);
    EXPECT_NE(log_.find("credential stored: service=kestrune.credential, account=provider-1"), std::string::npos)
        << log_;
    EXPECT_TRUE(keychain_->lookups().empty());
}

TEST_F(CredentialStoreTest, EntriesAreSortedAndASecondStoreReplacesTheEntry) {
    ASSERT_TRUE(sec::store_credential("zeta", "b", "key-zeta-b"));
    ASSERT_TRUE(sec::store_credential("alpha", "z", "key-alpha-z"));
    ASSERT_TRUE(sec::store_credential("alpha", "a", "key-alpha-a"));
    auto first = sec::read_credential_file(data_dir_);
    auto first_entry = first.entries["alpha"]["a"];

    std::this_thread::sleep_for(std::chrono::milliseconds(3));  // so the stamp can move on
    ASSERT_TRUE(sec::store_credential("alpha", "a", "key-alpha-a-2"));
    auto second = sec::read_credential_file(data_dir_);
    EXPECT_EQ(second.version, 1u);
    ASSERT_EQ(second.entries.size(), 2u);
    EXPECT_EQ(second.entries["alpha"].size(), 2u);
    EXPECT_GT(second.entries["alpha"]["a"].updated_at_ms, first_entry.updated_at_ms);
    EXPECT_NE(second.entries["alpha"]["a"].value, first_entry.value);
    EXPECT_EQ(**sec::load_credential("alpha", "a"), "key-alpha-a-2");
    EXPECT_EQ(**sec::load_credential("zeta", "b"), "key-zeta-b");

    auto text = read_file(credentials_file());
    auto alpha = text.find("\"alpha\"");
    auto zeta = text.find("\"zeta\"");
    auto account_a = text.find("\"a\":");
    auto account_z = text.find("\"z\":");
    EXPECT_LT(alpha, zeta);
    EXPECT_LT(account_a, account_z);
    EXPECT_EQ(text.back(), '}');
}

TEST_F(CredentialStoreTest, DeleteRemovesEmptyServicesAndAbsentPairsWriteNothing) {
    ASSERT_TRUE(sec::store_credential("svc-a", "one", "key-one-12345"));
    ASSERT_TRUE(sec::store_credential("svc-b", "two", "key-two-12345"));

    ASSERT_TRUE(sec::delete_credential("svc-a", "one"));
    auto doc = sec::read_credential_file(data_dir_);
    EXPECT_EQ(doc.entries.count("svc-a"), 0u);
    EXPECT_EQ(doc.entries.count("svc-b"), 1u);
    EXPECT_NE(log_.find("credential deleted: service=svc-a, account=one"), std::string::npos);

    auto before = read_file(credentials_file());
    auto mtime = std::filesystem::last_write_time(credentials_file());
    ASSERT_TRUE(sec::delete_credential("svc-x", "nobody"));
    EXPECT_EQ(read_file(credentials_file()), before);
    EXPECT_EQ(std::filesystem::last_write_time(credentials_file()), mtime);
    EXPECT_NE(log_.find("credential deleted: service=svc-x, account=nobody"), std::string::npos);

    // The file stays, with an empty map, when its last entry goes.
    ASSERT_TRUE(sec::delete_credential("svc-b", "two"));
    EXPECT_EQ(read_file(credentials_file()), "{\n  \"version\": 1,\n  \"entries\": {}\n}");
    auto gone = sec::load_credential("svc-b", "two");
    ASSERT_TRUE(gone);
    EXPECT_FALSE(gone->has_value());
}

TEST_F(CredentialStoreTest, NoFileAndNoLegacyKeyGivesNothingWritesNothingLogsNothing) {
    auto loaded = sec::load_credential(kService, "nobody");
    ASSERT_TRUE(loaded);
    EXPECT_FALSE(loaded->has_value());
    EXPECT_FALSE(std::filesystem::exists(data_dir_));
    EXPECT_EQ(log_, "");
    // The primary and then the alternate legacy service were asked.
    EXPECT_EQ(keychain_->lookups().size(), 2u);
}

TEST_F(CredentialStoreTest, EntriesThatCannotBeDecodedGiveReSaveErrors) {
    ASSERT_TRUE(sec::store_credential("good", "acct", "real-key-value"));
    auto good_value = sec::read_credential_file(data_dir_).entries["good"]["acct"].value;
    auto sealed = *core::base64_decode(good_value);
    std::string tampered = sealed;
    tampered[14] = static_cast<char>(tampered[14] ^ 0x01);
    auto not_utf8 = sec::protect_with_user_key("\xff\xfe\xfd");
    ASSERT_TRUE(not_utf8);

    struct Case {
        std::string scheme;
        std::string value;
        std::string expected;  // message of the error, or the key when empty ok
        bool ok;
    };
    const std::vector<Case> cases = {
        {"plain", "clear-key", "clear-key", true},
        {"PLAIN", "clear-key", "credential for svc uses unsupported storage scheme PLAIN; re-save the API key", false},
        {"rot13", "x", "credential for svc uses unsupported storage scheme rot13; re-save the API key", false},
        {"dpapi-user", core::base64_encode("opaque-dpapi-bytes"),
         "stored credential for svc could not be decrypted with the current Windows account; re-save the API key",
         false},
        {"dpapi-user", "@@@", "stored credential for svc is not valid base64; re-save the API key", false},
        {"aes256gcm-user", "not base64!", "stored credential for svc is not valid base64; re-save the API key", false},
        {"aes256gcm-user", core::base64_encode(tampered),
         "stored credential for svc could not be decrypted with the current user key; re-save the API key", false},
        {"aes256gcm-user", core::base64_encode("short"),
         "stored credential for svc could not be decrypted with the current user key; re-save the API key", false},
        {"aes256gcm-user", core::base64_encode(*not_utf8),
         "decrypted credential for svc is not valid UTF-8; re-save the API key", false},
    };
    for (const auto& c : cases) {
        sec::CredentialFile doc;
        doc.version = 1;
        doc.entries["svc"]["acct"] = sec::StoredSecret{c.scheme, c.value, 5};
        ASSERT_TRUE(sec::write_credential_file(data_dir_, doc));
        auto before = keychain_->lookups().size();
        auto loaded = sec::load_credential("svc", "acct");
        if (c.ok) {
            ASSERT_TRUE(loaded) << c.scheme;
            EXPECT_EQ(loaded->value_or(""), c.expected);
        } else {
            ASSERT_FALSE(loaded) << c.scheme << " " << c.value;
            EXPECT_EQ(loaded.error().message(), c.expected) << c.scheme;
        }
        // An entry in the file, good or bad, never sends the look-up to the legacy keychain.
        EXPECT_EQ(keychain_->lookups().size(), before) << c.scheme;
    }
}

TEST_F(CredentialStoreTest, AMissingOrForeignKeyFileFailsTheTagCheckWithAReSaveError) {
    ASSERT_TRUE(sec::store_credential("svc", "acct", "key-under-first-user-key"));
    const std::string expected =
        "stored credential for svc could not be decrypted with the current user key; re-save the API key";

    std::filesystem::remove(key_file());
    auto missing = sec::load_credential("svc", "acct");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), expected);
    EXPECT_NE(missing.error().full_text().find("is missing"), std::string::npos) << missing.error().full_text();
    // Loading never makes a new key behind the user's back.
    EXPECT_FALSE(std::filesystem::exists(key_file()));

    write_file(key_file(), std::string(32, 'k'));
    auto foreign = sec::load_credential("svc", "acct");
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().message(), expected);
    EXPECT_NE(foreign.error().full_text().find("tag check failed"), std::string::npos);

    write_file(key_file(), "too short");
    auto damaged = sec::load_credential("svc", "acct");
    ASSERT_FALSE(damaged);
    EXPECT_EQ(damaged.error().message(), expected);
    EXPECT_NE(damaged.error().full_text().find("does not hold a 32-byte key"), std::string::npos);

    // Re-saving under the key now in place repairs the entry.
    write_file(key_file(), std::string(32, 'k'));
    ASSERT_TRUE(sec::store_credential("svc", "acct", "fresh-key"));
    EXPECT_EQ(sec::load_credential("svc", "acct")->value_or(""), "fresh-key");
}

TEST_F(CredentialStoreTest, StoreRefusesInsteadOfWritingClearTextWhenNoUserKeyCanBeMade) {
    ASSERT_TRUE(sec::store_credential("svc", "kept", "kept-key-1234"));
    auto before = read_file(credentials_file());

    write_file(temp_.path() / "blocker", "a file where a folder should be");
    env_.set("XDG_DATA_HOME", (temp_.path() / "blocker").string());
    auto stored = sec::store_credential("svc", "new", "new-secret-5678");
    ASSERT_FALSE(stored);
    EXPECT_TRUE(stored.error().message().starts_with("credential for svc could not be encrypted with the user key ("))
        << stored.error().message();
    EXPECT_TRUE(stored.error().message().ends_with("; re-save the API key"));
    EXPECT_EQ(read_file(credentials_file()), before);
    EXPECT_EQ(read_file(credentials_file()).find("new-secret-5678"), std::string::npos);
    EXPECT_EQ(log_.find("credential stored: service=svc, account=new"), std::string::npos);
}

}  // namespace
}  // namespace kestrune::test
