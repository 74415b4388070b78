// The local PIN against a real store: the derived form kept in app_settings, exact comparison,
// the upgrade of a plain stored digest, the lockout after five wrong tries (on a manual clock),
// and the tool whitelist rows.
#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "db/repository/app_setting.hpp"
#include "desktop/commands/whitelist.hpp"
#include "desktop/local_pin.hpp"
#include "support/temp_store.hpp"

namespace {

namespace desk = kestrune::desktop;
using kestrune::core::ManualClock;

// Digests shaped as the lock screen sends them (64 lower-case hex characters).
constexpr const char* kDigest = "0ca2e8f9bb7ba5b4bea5b7bcf1ab7f0a0b1bd9c0be0db4e5b0fa1a0bc0d1e2f3";
constexpr const char* kOther = "1111111111111111111111111111111111111111111111111111111111111111";

class PinTest : public ::testing::Test {
protected:
    kestrune::test::TempStore store;
    ManualClock clock{1'700'000'000'000};
    desk::LocalPin pin;

    void SetUp() override { ASSERT_TRUE(store.ok()) << store.error(); }
    kestrune::core::Result<bool> verify(std::string_view digest) { return pin.verify(store.pool(), digest, clock); }
    std::optional<std::string> setting(std::string_view key) {
        auto row = kestrune::db::get_app_setting(store.pool(), key);
        EXPECT_TRUE(row.has_value());
        return row && *row ? std::optional<std::string>((*row)->value) : std::nullopt;
    }
};

TEST_F(PinTest, StoresADerivedFormAndComparesExactly) {
    EXPECT_FALSE(*desk::has_local_pin(store.pool()));
    EXPECT_FALSE(*verify(kDigest)) << "no PIN set";

    ASSERT_TRUE(desk::set_local_pin(store.pool(), kDigest, "", clock).has_value());
    EXPECT_TRUE(*desk::has_local_pin(store.pool()));
    auto stored = setting("local_pin.hash");
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->starts_with("pbkdf2-sha256$100000$")) << *stored;
    EXPECT_EQ(stored->find(kDigest), std::string::npos) << "the digest itself is never stored";
    EXPECT_EQ(setting("local_pin.salt"), std::optional<std::string>(""));

    std::string upper = kDigest;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    struct Case {
        std::string hash;
        bool expected;
    };
    const std::vector<Case> cases = {
        {kDigest, true}, {upper, false}, {std::string(kDigest) + " ", false}, {"", false}, {kOther, false},
    };
    for (const auto& c : cases) {
        auto got = verify(c.hash);
        ASSERT_TRUE(got.has_value()) << got.error().message();
        EXPECT_EQ(*got, c.expected) << c.hash;
    }

    // Two stores of one digest use different salts.
    ASSERT_TRUE(desk::set_local_pin(store.pool(), kDigest, "s2", clock).has_value());
    EXPECT_NE(setting("local_pin.hash"), stored);
    EXPECT_EQ(setting("local_pin.salt"), std::optional<std::string>("s2"));

    ASSERT_TRUE(desk::clear_local_pin(store.pool()).has_value());
    EXPECT_FALSE(*desk::has_local_pin(store.pool()));
    EXPECT_FALSE(setting("local_pin.salt"));
    EXPECT_TRUE(desk::clear_local_pin(store.pool()).has_value()) << "clearing twice is no error";
}

TEST_F(PinTest, EmptyDigestVerifiesOnlyAgainstEmpty) {
    ASSERT_TRUE(desk::set_local_pin(store.pool(), "", "", clock).has_value());
    EXPECT_TRUE(*verify(""));
    EXPECT_FALSE(*verify(kDigest));
}

TEST_F(PinTest, APlainStoredDigestVerifiesOnceAndIsUpgraded) {
    ASSERT_TRUE(kestrune::db::upsert_app_setting(store.pool(), "local_pin.hash", kDigest).has_value());
    EXPECT_FALSE(*verify(kOther));
    EXPECT_EQ(setting("local_pin.hash"), std::optional<std::string>(kDigest)) << "a wrong try changes nothing";
    EXPECT_TRUE(*verify(kDigest));
    auto upgraded = setting("local_pin.hash");
    ASSERT_TRUE(upgraded);
    EXPECT_TRUE(upgraded->starts_with("pbkdf2-sha256$")) << *upgraded;
    EXPECT_TRUE(*verify(kDigest));
    EXPECT_FALSE(*verify(kOther));
}

TEST_F(PinTest, FiveWrongTriesLockVerificationForThirtySeconds) {
    ASSERT_TRUE(desk::set_local_pin(store.pool(), kDigest, "", clock).has_value());
    // A right PIN in between resets the count.
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(*verify(kOther));
    EXPECT_TRUE(*verify(kDigest));
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(*verify(kOther)) << "try " << i + 1;

    struct Step {
        int advance_ms;
        std::string expected_error;  // empty: answered normally
    };
    const std::vector<Step> steps = {
        {0, "too many attempts; try again in 30 s"},
        {10'500, "too many attempts; try again in 20 s"},
        {19'000, "too many attempts; try again in 1 s"},
        {500, ""},
    };
    for (const auto& step : steps) {
        clock.advance(std::chrono::milliseconds(step.advance_ms));
        auto got = verify(kDigest);
        if (step.expected_error.empty()) {
            ASSERT_TRUE(got.has_value()) << got.error().message();
            EXPECT_TRUE(*got);
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().message(), step.expected_error);
        }
    }
}

TEST(PinRecord, ComparesAndParsesStoredForms) {
    auto record = desk::derive_pin_record("abc", 1000);
    ASSERT_TRUE(record.has_value());
    struct Case {
        std::string record;
        std::string digest;
        bool expected;
    };
    const std::vector<Case> cases = {
        {*record, "abc", true},
        {*record, "abd", false},
        {"abc", "abc", true},
        {"abc", "ab", false},
        {"pbkdf2-sha256$", "abc", false},
        {"pbkdf2-sha256$0$00$00", "abc", false},
        {"pbkdf2-sha256$x$00$00", "abc", false},
        {"pbkdf2-sha256$10$zz$00", "abc", false},
    };
    for (const auto& c : cases) EXPECT_EQ(desk::pin_record_matches(c.record, c.digest), c.expected) << c.record;
}

TEST(ToolWhitelist, KeepsOneListPerExactPath) {
    kestrune::test::TempStore store;
    ASSERT_TRUE(store.ok()) << store.error();
    auto& pool = store.pool();
    EXPECT_EQ(*desk::get_tool_whitelist(pool, "/w"), std::vector<std::string>{});
    ASSERT_TRUE(desk::set_tool_whitelist(pool, "/w", {"file.read", "shell.exec", "file.read"}).has_value());
    EXPECT_EQ(kestrune::db::get_app_setting(pool, "tool_whitelist:/w").value()->value,
              R"(["file.read","shell.exec","file.read"])");
    EXPECT_EQ(*desk::get_tool_whitelist(pool, "/w"), (std::vector<std::string>{"file.read", "shell.exec", "file.read"}));
    EXPECT_EQ(*desk::get_tool_whitelist(pool, "/w/"), std::vector<std::string>{}) << "paths are not normalised";
    EXPECT_EQ(*desk::get_tool_whitelist(pool, "/W"), std::vector<std::string>{});
    ASSERT_TRUE(desk::set_tool_whitelist(pool, "/w", {}).has_value());
    EXPECT_EQ(kestrune::db::get_app_setting(pool, "tool_whitelist:/w").value()->value, "[]");

    struct Bad {
        std::string stored;
        std::string error_part;
    };
    const std::vector<Bad> bad = {
        {"{\"a\":1}", "invalid type: map, expected a sequence"},
        {"[1]", "invalid type: integer `1`, expected a string"},
        {"[", "EOF while parsing"},
    };
    for (const auto& b : bad) {
        ASSERT_TRUE(kestrune::db::upsert_app_setting(pool, "tool_whitelist:/bad", b.stored).has_value());
        auto got = desk::get_tool_whitelist(pool, "/bad");
        ASSERT_FALSE(got.has_value()) << b.stored;
        EXPECT_NE(got.error().message().find(b.error_part), std::string::npos) << got.error().message();
    }
}

}  // namespace
