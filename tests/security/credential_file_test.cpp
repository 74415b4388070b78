#include <gtest/gtest.h>

#include <atomic>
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

std::vector<std::filesystem::path> files_named(const std::filesystem::path& dir, const std::string& prefix) {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
    }
    return out;
}

TEST(CredentialFileDecode, AcceptsMoreThanItWritesAndRefusesBrokenDocuments) {
    struct Case {
        const char* text;
        bool ok;
        uint32_t version;
        size_t services;
    };
    const Case cases[] = {
        {"{}", true, 0, 0},
        {"  {\"version\": 7}\n", true, 7, 0},
        {R"({"entries": {"s": {"a": {"scheme": "plain", "value": "v", "updated_at_ms": -3, "x": 1}}}, "extra": []})",
         true, 0, 1},
        {R"({"version": 1, "entries": {"s": {}}})", true, 1, 1},
        // every stored key needs all three members
        {R"({"version": 1, "entries": {"s": {"a": {"scheme": "plain", "value": "v"}}}})", false, 0, 0},
        {R"({"version": 1, "entries": {"s": {"a": {"scheme": "plain", "updated_at_ms": 1}}}})", false, 0, 0},
        // a member given twice
        {R"({"version": 1, "version": 1})", false, 0, 0},
        {R"({"entries": {"s": {"a": {"scheme": "plain", "scheme": "plain", "value": "v", "updated_at_ms": 1}}}})",
         false, 0, 0},
        // trailing content, wrong types, out of range
        {"{} {}", false, 0, 0},
        {"{}x", false, 0, 0},
        {R"({"version": -1})", false, 0, 0},
        {R"({"version": 4294967296})", false, 0, 0},
        {R"({"version": 1.0})", false, 0, 0},
        {R"({"entries": []})", false, 0, 0},
        {R"({"entries": {"s": {"a": {"scheme": 1, "value": "v", "updated_at_ms": 1}}}})", false, 0, 0},
        {R"({"entries": {"s": {"a": {"scheme": "p", "value": "v", "updated_at_ms": 9223372036854775808}}}})", false, 0,
         0},
        {"[]", false, 0, 0},
        {"", false, 0, 0},
    };
    for (const auto& c : cases) {
        auto decoded = sec::decode_credential_file(c.text);
        ASSERT_EQ(decoded.has_value(), c.ok) << c.text;
        if (!c.ok) continue;
        EXPECT_EQ(decoded->version, c.version) << c.text;
        EXPECT_EQ(decoded->entries.size(), c.services) << c.text;
    }
}

TEST(CredentialFileEncode, RoundTripsAndWritesEmptyMapsAsBraces) {
    sec::CredentialFile doc;
    EXPECT_EQ(*sec::encode_credential_file(doc), "{\n  \"version\": 0,\n  \"entries\": {}\n}");
    doc.version = 1;
    doc.entries["b"]["y"] = {"plain", "v1", 2};
    doc.entries["a"]["x"] = {"aes256gcm-user", "AAAA", -1};
    doc.entries["a"]["w\u00e9"] = {"plain", "\u00e9t\u00e9", 3};
    auto text = sec::encode_credential_file(doc);
    ASSERT_TRUE(text);
    auto back = sec::decode_credential_file(*text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, doc);

    // A name that is not UTF-8 cannot be written as itself, so it is not written at all.
    doc.entries["bad\xff"]["x"] = {"plain", "v", 1};
    auto bad = sec::encode_credential_file(doc);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "failed to encode credential file");
}

TEST_F(CredentialStoreTest, EmptyObjectFileReadsAsVersionZeroAndAStoreMakesItVersionOne) {
    write_file(credentials_file(), "{}");
    auto doc = sec::read_credential_file(data_dir_);
    EXPECT_EQ(doc.version, 0u);
    EXPECT_TRUE(doc.entries.empty());
    EXPECT_EQ(log_, "");
    ASSERT_TRUE(sec::store_credential("svc", "acct", "abcdef"));
    EXPECT_EQ(sec::read_credential_file(data_dir_).version, 1u);
    // A readable file is never copied aside.
    EXPECT_TRUE(files_named(data_dir_, "credentials.json.corrupt-").empty());
}

TEST_F(CredentialStoreTest, CorruptFileReadsEmptyFallsThroughToLegacyAndIsCopiedAsideBeforeAStore) {
    const std::string corrupt =
        R"({"version": 1, "entries": {"svc": {"acct": {"scheme": "plain", "value": "only-copy-of-this"}}}})";
    write_file(credentials_file(), corrupt);
    keychain_->put("svc", "acct", "legacy-key-value");

    auto loaded = sec::load_credential("svc", "acct");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->value_or(""), "legacy-key-value");
    EXPECT_NE(log_.find("credential file corrupted; treating as empty"), std::string::npos) << log_;
    EXPECT_NE(log_.find("missing field `updated_at_ms`"), std::string::npos) << log_;

    // The migration wrote through save_credential_entry: the old text survives beside the new file.
    auto copies = files_named(data_dir_, "credentials.json.corrupt-");
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(read_file(copies[0]), corrupt);
    EXPECT_EQ(mode_of(copies[0]), 0600u);
    auto doc = sec::read_credential_file(data_dir_);
    EXPECT_EQ(doc.entries["svc"]["acct"].scheme, "aes256gcm-user");
    EXPECT_NE(log_.find("legacy keychain credential migrated to local credential file"), std::string::npos);

    // A second corrupt file gets a copy of its own; neither copy is overwritten.
    write_file(credentials_file(), "{ not json");
    ASSERT_TRUE(sec::store_credential("svc", "other", "another-key"));
    copies = files_named(data_dir_, "credentials.json.corrupt-");
    ASSERT_EQ(copies.size(), 2u);
    std::set<std::string> texts{read_file(copies[0]), read_file(copies[1])};
    EXPECT_EQ(texts, (std::set<std::string>{corrupt, "{ not json"}));
}

TEST_F(CredentialStoreTest, AnUnreadableFileThatCannotBeCopiedIsNeverReplaced) {
    // A folder in the file's place cannot be read nor copied as a file.
    std::filesystem::create_directories(credentials_file());
    write_file(credentials_file() / "inside", "keep me");

    auto stored = sec::store_credential("svc", "acct", "abcdef-123");
    ASSERT_FALSE(stored);
    EXPECT_NE(stored.error().message().find("refusing to replace it"), std::string::npos) << stored.error().full_text();
    EXPECT_TRUE(std::filesystem::is_directory(credentials_file()));
    EXPECT_EQ(read_file(credentials_file() / "inside"), "keep me");
    EXPECT_NE(log_.find("credential file unreadable; treating as empty"), std::string::npos) << log_;

    // Loading still works (as an empty store) and a delete has nothing to write.
    auto loaded = sec::load_credential("svc", "acct");
    ASSERT_TRUE(loaded);
    EXPECT_FALSE(loaded->has_value());
    EXPECT_TRUE(sec::delete_credential("svc", "acct"));
    EXPECT_TRUE(std::filesystem::is_directory(credentials_file()));
}

TEST_F(CredentialStoreTest, WriteFailuresNameTheirStepAndKeepTheOldFile) {
    ASSERT_TRUE(sec::store_credential("svc", "acct", "first-key-123"));
    auto before = read_file(credentials_file());

    // The temporary name is taken by a folder: the write step fails, the target is untouched.
    auto tmp = data_dir_ / ("credentials.json.tmp-" + std::to_string(::getpid()));
    std::filesystem::create_directories(tmp);
    auto stored = sec::store_credential("svc", "acct", "second-key-456");
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().message(),
              "failed to persist credential file " + credentials_file().string() + " (service=svc)");
    ASSERT_FALSE(stored.error().causes().empty());
    EXPECT_EQ(stored.error().causes()[0], "failed to write " + tmp.string());
    EXPECT_EQ(read_file(credentials_file()), before);
    std::filesystem::remove(tmp);

    // The final rename fails (a folder holds the name): the old content is never deleted first.
    auto elsewhere = temp_.path() / "renamed";
    std::filesystem::create_directories(elsewhere / "credentials.json");
    write_file(elsewhere / "credentials.json" / "old", "old content");
    auto moved = sec::write_credential_file(elsewhere, sec::CredentialFile{});
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().message(),
              "failed to move credential file into " + (elsewhere / "credentials.json").string());
    EXPECT_EQ(read_file(elsewhere / "credentials.json" / "old"), "old content");

    // The data folder cannot be made.
    write_file(temp_.path() / "plainfile", "x");
    sec::CredentialFile doc;
    auto made = sec::write_credential_file(temp_.path() / "plainfile" / "sub", doc);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message(), "failed to create data dir " + (temp_.path() / "plainfile" / "sub").string());
}

TEST_F(CredentialStoreTest, ConcurrentWritersNeverLoseAnEntry) {
    constexpr int kThreads = 8;
    constexpr int kPerThread = 12;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < kPerThread; ++i) {
                auto account = "t" + std::to_string(t) + "-" + std::to_string(i);
                if (!sec::store_credential("svc", account, "key-" + account)) ++failures;
                // Every other thread also removes one of its own earlier keys.
                if (t % 2 == 1 && i % 3 == 2) {
                    auto victim = "t" + std::to_string(t) + "-" + std::to_string(i - 1);
                    if (!sec::delete_credential("svc", victim)) ++failures;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    ASSERT_EQ(failures.load(), 0);
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kPerThread; ++i) {
            auto account = "t" + std::to_string(t) + "-" + std::to_string(i);
            bool deleted = t % 2 == 1 && (i + 1) % 3 == 2 && i + 1 < kPerThread;
            auto loaded = sec::load_credential("svc", account);
            ASSERT_TRUE(loaded) << account;
            if (deleted) {
                EXPECT_FALSE(loaded->has_value()) << account;
            } else {
                EXPECT_EQ(loaded->value_or(""), "key-" + account);
            }
        }
    }
    EXPECT_TRUE(files_named(data_dir_, "credentials.json.tmp-").empty());
}

TEST_F(CredentialStoreTest, NoStoredKeyAppearsInClearAnywhereUnderTheDataRootOrInTheLog) {
    const std::vector<std::string> keys = {"sk-ant-SECRET-7f3a9c2e5b1d", "sk-proj-ALSO-SECRET-00112233",
                                           "\u5bc6\u94a5-unicode-key-9876"};
    ASSERT_TRUE(sec::store_credential("kestrune.credential", "p1", keys[0]));
    ASSERT_TRUE(sec::store_credential("kestrune.credential", "p2", keys[1]));
    keychain_->put("kestrune.credential", "p3", keys[2]);
    ASSERT_EQ(sec::load_credential("kestrune.credential", "p3")->value_or(""), keys[2]);  // migrated
    ASSERT_TRUE(sec::delete_credential("kestrune.credential", "p2"));                     // rewritten since

    size_t scanned = 0;
    for (const auto& root : {data_dir_, home_}) {
        for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
            if (!e.is_regular_file()) continue;
            ++scanned;
            auto content = read_file(e.path());
            for (const auto& key : keys) {
                EXPECT_EQ(content.find(key), std::string::npos) << e.path() << " holds " << key;
                EXPECT_EQ(content.find(core::base64_encode(key)), std::string::npos) << e.path();
            }
        }
    }
    EXPECT_GE(scanned, 1u);
    for (const auto& key : keys) EXPECT_EQ(log_.find(key), std::string::npos) << key;
    // The key file sits outside the data root.
    EXPECT_FALSE(key_file().string().starts_with(data_dir_.string()));
}

TEST(CredentialDataDir, DefaultsToTheHomeFolderUntilSet) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Runs in a fresh process, where the process-wide setting is still unset.
    EXPECT_EXIT(
        {
            ::setenv("HOME", "/tmp/kestrune-some-home", 1);
            bool ok = sec::credential_data_dir() == std::filesystem::path("/tmp/kestrune-some-home/.Kestrune");
            sec::set_credential_data_dir("/tmp/elsewhere");
            ok = ok && sec::credential_data_dir() == std::filesystem::path("/tmp/elsewhere");
            ::setenv("HOME", "/tmp/other-home", 1);
            ok = ok && sec::credential_data_dir() == std::filesystem::path("/tmp/elsewhere");
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(CredentialHelpers, MaskSecretTail) {
    const std::string bullets = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";
    struct Case {
        std::string key;
        std::string mask;
    };
    const std::vector<Case> cases = {
        {"", "****"},
        {"abcd", "****"},
        {"abcde", bullets + "bcde"},
        {"sk-ant-api03-XYZ9", bullets + "XYZ9"},
        {"\u00e9\u00e9", "****"},                        // 4 bytes
        {"key-\u00e9\u00e9", bullets + "\u00e9\u00e9"},  // the tail starts on a boundary
        {"key-xx\u20ac", bullets + "x\u20ac"},           // the tail starts on a boundary before a 3-byte character
        {"keyx\u20acab", bullets + "\u20acab"},          // widened to the whole euro sign
        {"keyxy\xff\xfe", bullets + "xy\ufffd\ufffd"},   // not UTF-8: still a valid text
    };
    for (const auto& c : cases) EXPECT_EQ(sec::mask_secret_tail(c.key), c.mask) << c.key;
}

TEST(CredentialHelpers, FiletimeNowIsUnixMilliseconds) {
    auto before =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    auto now = sec::filetime_now_ms();
    auto after =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    EXPECT_GE(now, before);
    EXPECT_LE(now, after);
}

}  // namespace
}  // namespace kestrune::test
