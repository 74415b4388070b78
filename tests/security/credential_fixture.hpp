// A credential store pointed at a temporary home: HOME, XDG_DATA_HOME and the credential directory
// live in one temp folder, the legacy keychain is an in-memory one, and log lines are captured.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "core/log.hpp"
#include "security/credential.hpp"
#include "security/keychain.hpp"
#include "security/user_key.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace kestrune::test {

class CredentialStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        home_ = temp_.path() / "home";
        std::filesystem::create_directories(home_);
        env_.set("HOME", home_.string());
        env_.set("XDG_DATA_HOME", (temp_.path() / "xdg").string());
        data_dir_ = home_ / ".Kestrune";
        security::set_credential_data_dir(data_dir_);
        keychain_ = std::make_shared<security::MemoryKeychain>();
        security::set_legacy_keychain(keychain_);
        // The key file alone, whatever keyring the machine running the tests has.
        security::set_user_key_vault(nullptr);
        core::log::install_capture({.filter_env = std::string("debug"), .color = false}, &log_);
    }

    void TearDown() override {
        core::log::uninstall();
        security::set_legacy_keychain(std::make_shared<security::EmptyKeychain>());
        security::reset_user_key_vault();
        env_.restore();
    }

    std::filesystem::path credentials_file() const { return data_dir_ / "credentials.json"; }
    std::filesystem::path key_file() const { return temp_.path() / "xdg" / "com.kestrune.desktop" / "credentials.key"; }

    static std::string read_file(const std::filesystem::path& path) { return kestrune::test::read_file(path); }
    static void write_file(const std::filesystem::path& path, const std::string& text) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }
    static unsigned mode_of(const std::filesystem::path& path) {
        return static_cast<unsigned>(std::filesystem::status(path).permissions()) & 0777;
    }

    TempDir temp_{"kestrune-cred"};
    std::filesystem::path home_;
    std::filesystem::path data_dir_;
    std::shared_ptr<security::MemoryKeychain> keychain_;
    std::string log_;
    ScopedEnv env_;
};

}  // namespace kestrune::test
