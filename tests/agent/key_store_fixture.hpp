// The conversation store fixture with API keys kept in a real credential file in a temporary
// folder (and an in-memory legacy keychain), restored after each test.
#pragma once

#include <filesystem>
#include <memory>

#include "db/conversation_seed.hpp"
#include "security/credential.hpp"
#include "security/keychain.hpp"
#include "support/temp_dir.hpp"

namespace kestrune::test {

class KeyStoreTest : public conversation::ConversationStoreTest {
protected:
    void SetUp() override {
        ConversationStoreTest::SetUp();
        saved_dir_ = security::credential_data_dir();
        security::set_credential_data_dir(secrets_.path());
        security::set_legacy_keychain(std::make_shared<security::MemoryKeychain>());
    }
    void TearDown() override {
        security::set_legacy_keychain(std::make_shared<security::EmptyKeychain>());
        security::set_credential_data_dir(saved_dir_);
    }

    TempDir secrets_{"kestrune-agent-keys"};
    std::filesystem::path saved_dir_;
};

}  // namespace kestrune::test
