// A real dispatcher with the provider and model commands over a migrated store in a temporary
// folder (built-in brands seeded), with HOME, XDG_DATA_HOME and the credential folder moved into
// the same temporary folder and an in-memory legacy keychain, so API keys land in a real
// credential file that the tests can inspect.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "command_fixture.hpp"
#include "core/log.hpp"
#include "db/pool.hpp"
#include "db/repository/brand.hpp"
#include "desktop/commands/models.hpp"
#include "desktop/commands/providers.hpp"
#include "security/credential.hpp"
#include "security/keychain.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace kestrune::desktop {

class CatalogueCommandsTest : public StoreCommandFixture {
protected:
    CatalogueCommandsTest() : StoreCommandFixture(std::chrono::seconds(30)) {}

    void prepare() override {
        std::filesystem::create_directories(home_.path() / "home");
        env_.set("HOME", (home_.path() / "home").string());
        env_.set("XDG_DATA_HOME", (home_.path() / "xdg").string());
        security::set_credential_data_dir(home_.path() / "home" / ".Kestrune");
        security::set_legacy_keychain(std::make_shared<security::MemoryKeychain>());
        ASSERT_TRUE(db::seed_builtin_brands(store.pool()));
        register_providers(dispatcher);
        register_models(dispatcher);
    }

    void TearDown() override {
        StoreCommandFixture::TearDown();
        security::set_legacy_keychain(std::make_shared<security::EmptyKeychain>());
        env_.restore();
    }

    // A provider made through the command, with the fields that must be there.
    json make_provider(json extra = json::object(), const std::string& name = "Acme") {
        json input = {{"name", name},
                      {"protocol", "openai"},
                      {"base_url", "http://127.0.0.1:9/v1"},
                      {"timeout_ms", 30000},
                      {"max_retries", 2}};
        if (extra.is_object()) input.update(extra);
        return ok_value("create_provider", {{"input", input}});
    }

    json make_model(const std::string& provider_id, json extra = json::object()) {
        json input = {{"provider_id", provider_id},
                      {"model_key", "alpha-1"},
                      {"display_name", "Alpha"},
                      {"endpoint_mode", "chat_completions"}};
        if (extra.is_object()) input.update(extra);
        return ok_value("create_model", {{"input", input}});
    }

    // The (service, account) pairs of the credential file.
    std::vector<std::pair<std::string, std::string>> credential_keys() const {
        std::vector<std::pair<std::string, std::string>> out;
        std::ifstream in(home_.path() / "home" / ".Kestrune" / "credentials.json");
        if (!in) return out;
        const json doc = json::parse(in, nullptr, false);
        if (!doc.is_object() || !doc.contains("entries")) return out;
        for (const auto& [service, accounts] : doc["entries"].items()) {
            for (const auto& [account, entry] : accounts.items()) out.emplace_back(service, account);
        }
        return out;
    }
    int CredentialEntries() const { return static_cast<int>(credential_keys().size()); }
    // Whether any stored key decrypts to `secret`.
    bool CredentialFileHolds(const std::string& secret) const {
        for (const auto& [service, account] : credential_keys()) {
            auto loaded = security::load_credential(service, account);
            if (loaded && *loaded && **loaded == secret) return true;
        }
        return false;
    }

    std::string log_;
    test::TempDir home_{"kestrune-catalogue"};
    test::ScopedEnv env_;
};

}  // namespace kestrune::desktop
