// The real binary when a library it loads on first use is not there or is not the one it needs:
// libcurl, ICU, libsecret and libarchive are opened with the dynamic loader only when a request,
// a Unicode rule, the keyring or a runtime archive first needs them. The loader is pointed (with
// LD_LIBRARY_PATH) at a folder holding, under the library's name, a file that is no library or
// another library without its functions. The work that needs it fails with an error naming the
// Debian package to install, or goes on with plain rules while the log says so; the process
// never aborts, answers every later command and exits cleanly.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <unicode/uvernum.h>
#include <nlohmann/json.hpp>

#include "bridge_test_client.hpp"
#include "local_hub_e2e.hpp"
#include "runtime_archive_builder.hpp"
#include "support/app_process.hpp"
#include "support/bridge_call.hpp"
#include "support/eventually.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"

namespace kestrune::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// ICU's names carry its version, as the binary's own do.
constexpr const char* kIcuSoname = "libicuuc.so." U_ICU_VERSION_SHORT;
constexpr const char* kIcuPackage = "libicu" U_ICU_VERSION_SHORT;

enum class StandIn {
    not_a_library,  // an empty file: the loader refuses it
    other_library,  // a real library of another name (zlib) that has none of the functions
};

// A folder the loader looks in first, holding `soname` as the stand-in.
fs::path shadow_folder(const fs::path& root, const std::string& soname, StandIn stand_in) {
    const fs::path folder = root / "shadow-libs";
    fs::create_directories(folder);
    if (stand_in == StandIn::not_a_library) {
        std::ofstream(folder / soname);
    } else {
        fs::copy_file("/lib/x86_64-linux-gnu/libz.so.1", folder / soname, fs::copy_options::overwrite_existing);
    }
    return folder;
}

std::unique_ptr<AppProcess> start_without(const fs::path& root, const fs::path& shadow,
                                          std::map<std::string, std::string> env = {}) {
    AppProcessOptions options;
    options.root = root;
    options.env = std::move(env);
    options.env["NO_COLOR"] = "1";
    options.env["LD_LIBRARY_PATH"] = shadow.string();
    auto started = AppProcess::start(std::move(options));
    EXPECT_TRUE(started) << (started ? "" : started.error().full_text());
    return started ? std::move(*started) : nullptr;
}

json make_provider(AppProcess& app, const std::string& base_url) {
    auto [status, provider] = bridge_call(app, "create_provider",
                                          {{"input",
                                            {{"name", "Somewhere"},
                                             {"protocol", "openai"},
                                             {"base_url", base_url},
                                             {"api_key", "sk-missing-library-1234"},
                                             {"default_headers_json", "{}"},
                                             {"timeout_ms", 10000},
                                             {"max_retries", 0}}}});
    EXPECT_EQ(status, 200) << provider;
    return provider;
}

struct Case {
    const char* what;
    const char* soname;
    StandIn stand_in;
    const char* package;
    // Does the work that needs the library; gives the reply, event or log text that must name the
    // package, after checking what must still work.
    std::function<std::string(const fs::path& root, const fs::path& shadow)> run;
};

// A model test: its request needs libcurl.
std::string model_test_without_curl(const fs::path& root, const fs::path& shadow) {
    auto app = start_without(root, shadow);
    if (!app) return {};
    const json provider = make_provider(*app, "http://127.0.0.1:9/v1");
    auto [model_status, model] = bridge_call(*app, "create_model",
                                             {{"input",
                                               {{"provider_id", provider.value("id", "")},
                                                {"model_key", "m"},
                                                {"display_name", "M"},
                                                {"endpoint_mode", "chat_completions"}}}});
    EXPECT_EQ(model_status, 200) << model;
    auto [status, tested] = bridge_call(
        *app, "test_provider",
        {{"input",
          {{"provider_id", provider.value("id", "")}, {"model_id", model.value("id", "")}, {"prompt", "ping"}}}});
    EXPECT_EQ(status, 200) << tested;
    EXPECT_EQ(tested.value("status", ""), "failed") << tested;
    // Asked again, the same answer (the failed load is kept), and the app answers on.
    auto [again_status, again] = bridge_call(
        *app, "test_provider",
        {{"input",
          {{"provider_id", provider.value("id", "")}, {"model_id", model.value("id", "")}, {"prompt", "ping"}}}});
    EXPECT_EQ(again_status, 200);
    EXPECT_NE(again.dump().find("cannot load libcurl"), std::string::npos) << again;
    EXPECT_EQ(bridge_call(*app, "list_sessions").first, 200);
    EXPECT_EQ(app->stop(), 0) << app->output();
    return tested.dump();
}

// MCP server names are trimmed by the Unicode white-space rule and checked for invisible
// characters: ICU is asked first, and without it the plain rules still give both answers.
std::string mcp_names_without_icu(const fs::path& root, const fs::path& shadow) {
    auto app = start_without(root, shadow);
    if (!app) return {};
    const json entry = {{"command", "/bin/true"}};
    auto [status, imported] =
        bridge_call(*app, "mcp_import_servers", {{"config", {{"mcpServers", {{"\u3000tools\u00A0", entry}}}}}});
    EXPECT_EQ(status, 200) << imported;
    EXPECT_EQ(imported.value("names", json()), json::array({"tools"})) << imported;
    auto [refused_status, refused] =
        bridge_call(*app, "mcp_import_servers", {{"config", {{"mcpServers", {{"git\u200Bhub", entry}}}}}});
    EXPECT_EQ(refused_status, 400);
    EXPECT_NE(refused.dump().find("git<U+200B>hub"), std::string::npos) << refused;
    EXPECT_EQ(bridge_call(*app, "mcp_list_servers").second.size(), 1u);
    EXPECT_EQ(app->stop(), 0) << app->output();
    const std::string out = app->output();
    EXPECT_NE(out.find("ICU is not available"), std::string::npos) << out;
    return out;
}

// A session bus is configured, so the keyring is tried for the key that encrypts API keys.
std::string keyring_without_libsecret(const fs::path& root, const fs::path& shadow) {
    auto app = start_without(root, shadow, {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root / "no-bus").string()}});
    if (!app) return {};
    const json provider = make_provider(*app, "http://127.0.0.1:9/v1");
    // The key file stands in: the key is stored and shown.
    auto [status, key] = bridge_call(*app, "reveal_provider_api_key", {{"providerId", provider.value("id", "")}});
    EXPECT_EQ(status, 200) << key;
    EXPECT_EQ(key, "sk-missing-library-1234");
    EXPECT_TRUE(fs::exists(root / "data" / "com.kestrune.desktop" / "credentials.key"));
    EXPECT_EQ(app->stop(), 0) << app->output();
    return app->output();
}

// A runtime install: its archive is unpacked with libarchive.
std::string runtime_without_libarchive(const fs::path& root, const fs::path& shadow) {
    namespace ta = desktop::test_archive;
    FakeHttpServer net;
    const std::string archive = ta::make(ta::Format::tar_gz, {ta::file("build/bin/llama-server", "#!/bin/sh\n", 0755)});
    net.set_route("GET", local_hub::list_runtime_release(net, archive),
                  ScriptedResponse::text(200, archive, "application/gzip"));
    AppProcessOptions options;
    options.root = root;
    options.env["NO_COLOR"] = "1";
    options.env["LD_LIBRARY_PATH"] = shadow.string();
    auto app = local_hub::start_on_hub(net, std::move(options));
    if (!app) return {};
    EventStreamReader reader(app->port(), app->token());
    EXPECT_TRUE(reader.wait_open());
    auto [status, task] = local_hub::call(*app, "local_model_install_runtime", {{"force", true}});
    EXPECT_EQ(status, 200) << task;
    json ended;
    EXPECT_TRUE(eventually(
        [&] {
            for (const auto& e : reader.events())
                if (e.value("event", "") == "local-model-runtime-progress" && e["payload"]["task_id"] == task &&
                    e["payload"]["status"] != "running")
                    ended = e["payload"];
            return !ended.is_null();
        },
        60s));
    EXPECT_EQ(ended.value("status", ""), "error") << ended;
    // Nothing was installed; the app answers on.
    EXPECT_NE(local_hub::call(*app, "local_model_runtime").second.value("status", ""), "ready");
    EXPECT_EQ(app->stop(), 0) << app->output();
    return ended.dump();
}

TEST(MissingLibraryE2e, WorkThatNeedsAMissingLibrarySaysWhichPackageToInstallAndNothingAborts) {
    if (std::getenv("KESTRUNE_BIN") == nullptr) GTEST_SKIP() << "KESTRUNE_BIN is not set";
    const Case cases[] = {
        {"libcurl: no library", "libcurl.so.4", StandIn::not_a_library, "libcurl4", model_test_without_curl},
        {"libcurl: another library", "libcurl.so.4", StandIn::other_library, "libcurl4", model_test_without_curl},
        {"ICU: no library", kIcuSoname, StandIn::not_a_library, kIcuPackage, mcp_names_without_icu},
        {"ICU: another library", kIcuSoname, StandIn::other_library, kIcuPackage, mcp_names_without_icu},
        {"libsecret: no library", "libsecret-1.so.0", StandIn::not_a_library, "libsecret-1-0",
         keyring_without_libsecret},
        {"libarchive: another library", "libarchive.so.13", StandIn::other_library, "libarchive13",
         runtime_without_libarchive},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir root("kestrune-missing-lib");
        const fs::path shadow = shadow_folder(root.path(), c.soname, c.stand_in);
        const std::string said = c.run(root.path(), shadow);
        EXPECT_NE(said.find("install the Debian package " + std::string(c.package)), std::string::npos) << said;
        EXPECT_NE(said.find(c.soname), std::string::npos) << said;
        if (c.stand_in == StandIn::other_library) {
            EXPECT_NE(said.find("(too old a release)"), std::string::npos) << said;
        }
    }
}

}  // namespace
}  // namespace kestrune::test
