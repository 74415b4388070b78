#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "credential_fixture.hpp"
#include "security/file_store.hpp"
#include "support/lasting_threads.hpp"

extern char** environ;

namespace kestrune::test {
namespace {

namespace sec = kestrune::security;
using Kind = sec::KeychainLookup::Kind;
using Pair = std::pair<std::string, std::string>;

TEST_F(CredentialStoreTest, LegacyKeyIsFoundThroughThePrimaryOrAlternateServiceAndMovedIntoTheFile) {
    struct Case {
        std::string requested;
        std::string stored_under;  // empty: no legacy key anywhere
        std::vector<Pair> lookups;
    };
    const std::vector<Case> cases = {
        {"kestrune.credential", "kestrune.credential", {{"kestrune.credential", "acct"}}},
        {"kestrune.credential/0190a1b2",
         "zuv.credential/0190a1b2",
         {{"kestrune.credential/0190a1b2", "acct"}, {"zuv.credential/0190a1b2", "acct"}}},
        {"zuv.credential-x",
         "kestrune.credential-x",
         {{"zuv.credential-x", "acct"}, {"kestrune.credential-x", "acct"}}},
        // A service that begins with neither legacy name gets no alternate look-up.
        {"my.service", "", {{"my.service", "acct"}}},
        {"zuv.credential/none", "", {{"zuv.credential/none", "acct"}, {"kestrune.credential/none", "acct"}}},
    };
    for (const auto& c : cases) {
        keychain_ = std::make_shared<sec::MemoryKeychain>();
        sec::set_legacy_keychain(keychain_);
        if (!c.stored_under.empty()) keychain_->put(c.stored_under, "acct", "legacy-" + c.stored_under);
        log_.clear();

        auto loaded = sec::load_credential(c.requested, "acct");
        ASSERT_TRUE(loaded) << c.requested;
        EXPECT_EQ(keychain_->lookups(), c.lookups) << c.requested;
        auto doc = sec::read_credential_file(data_dir_);
        if (c.stored_under.empty()) {
            EXPECT_FALSE(loaded->has_value()) << c.requested;
            EXPECT_EQ(doc.entries.count(c.requested), 0u);
            EXPECT_EQ(log_, "") << c.requested;
            continue;
        }
        EXPECT_EQ(loaded->value_or(""), "legacy-" + c.stored_under);
        // Written under the requested service, never the alternate.
        ASSERT_EQ(doc.entries.count(c.requested), 1u) << c.requested;
        EXPECT_EQ(doc.entries[c.requested]["acct"].scheme, "aes256gcm-user");
        if (c.stored_under != c.requested) {
            EXPECT_EQ(doc.entries.count(c.stored_under), 0u);
        }
        EXPECT_NE(log_.find("legacy keychain credential migrated to local credential file service=" + c.requested),
                  std::string::npos)
            << log_;

        // The next load is served by the file alone.
        auto again = sec::load_credential(c.requested, "acct");
        EXPECT_EQ(again->value_or(""), "legacy-" + c.stored_under);
        EXPECT_EQ(keychain_->lookups().size(), c.lookups.size());
    }
}

TEST_F(CredentialStoreTest, KeychainErrorsEndTheSearchWithNothingAndADebugLine) {
    struct Case {
        Kind kind;
        std::string fail_service;
        std::string expected_error;
        std::string field;
        size_t lookups;
    };
    const std::vector<Case> cases = {
        {Kind::failed, "kestrune.credential/a", "failed to load credential: locked", "service=kestrune.credential/a",
         1},
        {Kind::create_failed, "kestrune.credential/a", "keychain entry could not be created: locked",
         "service=kestrune.credential/a", 1},
        {Kind::failed, "zuv.credential/a", "failed to load credential: locked", "alternate_service=zuv.credential/a",
         2},
    };
    for (const auto& c : cases) {
        keychain_ = std::make_shared<sec::MemoryKeychain>();
        sec::set_legacy_keychain(keychain_);
        keychain_->fail(c.fail_service, "acct", c.kind, "locked");
        log_.clear();
        auto loaded = sec::load_credential("kestrune.credential/a", "acct");
        ASSERT_TRUE(loaded);
        EXPECT_FALSE(loaded->has_value());
        EXPECT_EQ(keychain_->lookups().size(), c.lookups);
        EXPECT_NE(log_.find("DEBUG kestrune_security::credential: legacy keychain read failed; continuing without it "
                            "error=\"" +
                            c.expected_error + "\" " + c.field),
                  std::string::npos)
            << log_;
    }
    // open_keychain_entry itself gives the texts.
    auto direct = sec::open_keychain_entry("zuv.credential/a", "acct");
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error().full_text(), "failed to load credential: locked");
}

TEST_F(CredentialStoreTest, AFailedMigrationIsDeferredAndTheKeyIsStillGiven) {
    keychain_->put("kestrune.credential", "acct", "legacy-key-xyz");
    write_file(temp_.path() / "blocker", "x");
    env_.set("XDG_DATA_HOME", (temp_.path() / "blocker").string());

    auto loaded = sec::load_credential("kestrune.credential", "acct");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->value_or(""), "legacy-key-xyz");
    EXPECT_NE(log_.find("WARN kestrune_security::credential: legacy keychain credential migration deferred"),
              std::string::npos)
        << log_;
    EXPECT_FALSE(std::filesystem::exists(credentials_file()));
    EXPECT_EQ(log_.find("legacy-key-xyz"), std::string::npos);
}

// A private session bus with no Secret Service on it: the real libsecret keychain must answer
// "no entry" (an empty keychain) within its limit, and load_credential must stay silent.
class PrivateSessionBus {
public:
    PrivateSessionBus() {
        int fds[2];
        if (::pipe(fds) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        const char* argv[] = {"dbus-daemon", "--session", "--nofork", "--print-address=1", nullptr};
        if (posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        std::string line;
        char c;
        while (pid_ > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(fds[0]);
        address_ = line;
    }
    ~PrivateSessionBus() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    const std::string& address() const { return address_; }

private:
    pid_t pid_ = -1;
    std::string address_;
};

TEST_F(CredentialStoreTest, SystemKeychainWithoutASecretServiceIsEmpty) {
    kestrune::test::threads_outlive_this_test(
        "libsecret's calls start GLib's main-context, thread-pool and D-Bus worker threads, which GLib keeps for the "
        "rest of the process");
    ScopedEnv bus_env;
    bus_env.unset("DBUS_SESSION_BUS_ADDRESS");
    auto no_bus = sec::make_system_keychain();
    EXPECT_EQ(no_bus->lookup("kestrune.credential", "acct").kind, Kind::no_entry);

    PrivateSessionBus bus;
    if (bus.address().empty()) {
        bus_env.restore();
        GTEST_SKIP() << "dbus-daemon is not available";
    }
    bus_env.set("DBUS_SESSION_BUS_ADDRESS", bus.address());
    sec::set_legacy_keychain(nullptr);  // back to the system keychain, now on the private bus
    auto started = std::chrono::steady_clock::now();
    auto loaded = sec::load_credential("kestrune.credential/p", "acct");
    auto elapsed = std::chrono::steady_clock::now() - started;
    bus_env.restore();

    ASSERT_TRUE(loaded);
    EXPECT_FALSE(loaded->has_value());
    EXPECT_EQ(log_, "");
    EXPECT_LT(elapsed, std::chrono::seconds(10));
    EXPECT_FALSE(std::filesystem::exists(credentials_file()));
}

}  // namespace
}  // namespace kestrune::test
