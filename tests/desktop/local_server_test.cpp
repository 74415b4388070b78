// The local model server through its commands, with the fake llama-server as the installed
// runtime's program (a real child process on a loopback port), a real store for the provider it
// registers, and real files in a temporary local-model root.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "bridge_test_client.hpp"
#include "core/digest.hpp"
#include "db/repository/provider.hpp"
#include "db/repository/provider_key.hpp"
#include "local_model_fixture.hpp"
#include "local_models/llama_runtime.hpp"
#include "local_models/memory_fit.hpp"
#include "local_models/server.hpp"
#include "platform/process.hpp"
#include "security/credential.hpp"
#include "security/keychain.hpp"
#include "support/free_port.hpp"
#include "support/scoped_env.hpp"

namespace kestrune::desktop {
// The local-model services are used here by their own names.
using namespace local_models;
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Holds a port as a listener for the life of the object.
struct PortHolder {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    uint16_t port = test::bind_free_loopback_port(fd, 1);
    ~PortHolder() { ::close(fd); }
};

bool wait_gone(pid_t pid) {
    for (int i = 0; i < 500; ++i) {
        if (!platform::process::process_running(pid)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

class LocalServerTest : protected MigratedStoreHolder, public LocalModelFixture {
protected:
    void SetUp() override {
        ASSERT_TRUE(store.ok()) << store.error();
        state.pool = store.shared_pool();
        fs::create_directories(dir.path() / "home");
        env.set("HOME", (dir.path() / "home").string());
        env.set("XDG_DATA_HOME", (dir.path() / "xdg").string());
        env.unset("KESTRUNE_FAKE_LLAMA_MODE");
        security::set_credential_data_dir(dir.path() / "home" / ".Kestrune");
        security::set_legacy_keychain(std::make_shared<security::MemoryKeychain>());
        const char* fake = std::getenv("KESTRUNE_FAKE_LLAMA_SERVER");
        ASSERT_NE(fake, nullptr) << "KESTRUNE_FAKE_LLAMA_SERVER is not set";
        fs::create_directories(runtime());
        fs::copy_file(fake, program());
        install_model();
        // Quick turns of the readiness wait; the fake binds within milliseconds.
        manager().server_ready_attempts = 200;
        manager().server_ready_interval = std::chrono::milliseconds(25);
        port = test::free_loopback_port();
    }

    void TearDown() override {
        // No server outlives its test.
        if (auto server = running_pid(); server && platform::process::process_running(*server)) {
            ::kill(-*server, SIGKILL);
            wait_gone(*server);
        }
        LocalModelFixture::TearDown();
        security::set_legacy_keychain(std::make_shared<security::EmptyKeychain>());
        env.restore();
    }

    fs::path runtime() const { return root() / "runtime"; }
    fs::path program() const { return runtime() / "llama-server"; }
    fs::path model_file() const { return models() / "TinyMistral-248M-v2-Instruct.Q2_K.gguf"; }

    void install_model(json parameters = nullptr) {
        if (parameters.is_null())
            parameters = {{"quantization", "Q2_K"}, {"context_tokens", 2048}, {"kv_cache_type", "q8"},
                          {"vision", false},        {"mtp", false},          {"chat_template", " chatml "}};
        put(model_file(), "gguf weights");
        put(models() / "manifest.json",
            json::array({{{"model_id", "tiny-mistral"},
                          {"quantization", "Q2_K"},
                          {"file_path", model_file().string()},
                          {"file_size_bytes", 12},
                          {"sha256", core::sha256_hex("gguf weights")},
                          {"installed_at_ms", 1},
                          {"status", "verified"},
                          {"parameters", parameters}}})
                .dump(2));
    }

    json start_args() const { return {{"modelId", "tiny-mistral"}, {"port", port}}; }

    std::optional<pid_t> running_pid() {
        std::lock_guard lock(manager().state_mutex);
        if (!manager().state.server) return std::nullopt;
        return static_cast<pid_t>(manager().state.server->endpoint.pid.value_or(0));
    }

    std::optional<db::Provider> local_provider() {
        auto providers = db::select_providers(store.pool());
        EXPECT_TRUE(providers);
        for (auto& p : *providers)
            if (p.name == "Local llama.cpp") return p;
        return std::nullopt;
    }

    std::vector<db::Model> local_models_rows() {
        auto provider = local_provider();
        if (!provider) return {};
        auto models = db::select_models(store.pool(), provider->id);
        EXPECT_TRUE(models);
        return *models;
    }

    // The "local-model-status" payloads seen so far.
    std::vector<json> statuses() {
        for (auto& payload : payloads_of(drain_events(*listener, std::chrono::milliseconds(0)), "local-model-status"))
            seen.push_back(std::move(payload));
        return seen;
    }

    std::vector<json> log_lines() {
        std::vector<json> out;
        std::ifstream in(root() / "logs" / "tiny-mistral.jsonl");
        for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
        return out;
    }

    test::ScopedEnv env;
    uint16_t port = 0;
    std::shared_ptr<EventListener> listener = events.subscribe();
    std::vector<json> seen;
};

TEST_F(LocalServerTest, TheCommandsAreDeclaredAsTheCommandTableSays) {
    expect_declared_as_command_table({"local_model_runtime", "local_model_start", "local_model_stop",
                                      "local_model_endpoint"});
}

TEST_F(LocalServerTest, AStartedServerAnswersIsRegisteredAsTheLocalProviderAndStopsAgain) {
    const json started = ok_value("local_model_start", start_args());
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1";
    const std::vector<std::string> args{"--model",        model_file().string(), "--port",         std::to_string(port),
                                        "--ctx-size",     "2048",                "--cache-type-k", "q8",
                                        "--cache-type-v", "q8",                  "--chat-template", " chatml "};
    EXPECT_EQ(started["model_id"], "tiny-mistral");
    EXPECT_EQ(started["url"], url);
    EXPECT_EQ(started["port"], port);
    EXPECT_EQ(started["status"], "running");
    EXPECT_EQ(started["context_tokens"], 2048);
    EXPECT_EQ(started["launch_args"], json(args));
    ASSERT_TRUE(started["chat_model_id"].is_string());
    const pid_t pid = started["pid"].get<pid_t>();
    EXPECT_TRUE(platform::process::process_running(pid));

    // The server got exactly those arguments and finds the runtime's libraries first.
    EXPECT_EQ(test::http_request(port, "GET", "/__args").json(), json(args));
    const std::string library_path = test::http_request(port, "GET", "/__env").json()["LD_LIBRARY_PATH"];
    EXPECT_EQ(library_path.rfind(runtime().string(), 0), 0u) << library_path;
    EXPECT_EQ(test::http_request(port, "GET", "/v1/models").json()["data"][0]["id"], model_file().filename().string());

    // The record and the file keep no chat model id; the start lock is gone.
    json endpoint = ok_value("local_model_endpoint");
    EXPECT_TRUE(endpoint["chat_model_id"].is_null());
    json expected = started;
    expected["chat_model_id"] = nullptr;
    EXPECT_EQ(endpoint, expected);
    EXPECT_EQ(json::parse(text_of(root() / "endpoint.json")), expected);
    EXPECT_FALSE(fs::exists(root() / "endpoint.starting.lock"));

    // The provider and its model, with a credential so that a message can be sent.
    auto provider = local_provider();
    ASSERT_TRUE(provider);
    EXPECT_EQ(provider->base_url, url);
    EXPECT_TRUE(provider->enabled);
    EXPECT_EQ(provider->timeout_ms, 30000u);
    EXPECT_EQ(provider->max_retries, 1u);
    auto key = db::load_provider_key(store.pool(), *provider);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->lookup, db::ProviderKeyLookup::Found);
    EXPECT_EQ(key->secret, kLocalProviderPlaceholderKey);
    auto rows = local_models_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].id, started["chat_model_id"]);
    EXPECT_EQ(rows[0].model_key, "tiny-mistral");
    EXPECT_EQ(rows[0].display_name, "Tiny Mistral 248M");
    EXPECT_EQ(rows[0].endpoint_path, "/chat/completions");
    EXPECT_EQ(rows[0].context_window_tokens, 2048u);
    EXPECT_TRUE(rows[0].enabled);

    EXPECT_EQ(statuses(), (std::vector<json>{{{"model_id", "tiny-mistral"}, {"status", "running"}, {"endpoint", expected}}}));
    ASSERT_EQ(log_lines().size(), 1u);
    EXPECT_EQ(log_lines()[0]["message"], "started local endpoint " + url);
    EXPECT_EQ(log_lines()[0]["level"], "info");

    // A second start fails before any other check, for the same model too.
    fs::remove(models() / "manifest.json");
    EXPECT_EQ(error_of("local_model_start", start_args()), kServerAlreadyRunningText);
    install_model();

    EXPECT_TRUE(ok_value("local_model_stop").is_null());
    EXPECT_TRUE(wait_gone(pid));
    EXPECT_FALSE(running_pid());
    EXPECT_FALSE(fs::exists(root() / "endpoint.json"));
    EXPECT_FALSE(local_provider()->enabled);
    EXPECT_FALSE(local_models_rows()[0].enabled);
    const auto all = statuses();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[1], (json{{"model_id", "tiny-mistral"}, {"status", "stopping"}}));
    EXPECT_EQ(all[2], (json{{"model_id", "tiny-mistral"}, {"status", "stopped"}}));
    EXPECT_EQ(log_lines().back()["message"], "local endpoint stopped");
    EXPECT_TRUE(ok_value("local_model_endpoint").is_null());

    // Started again: the same provider (and its credential) and model row come back on.
    const json again = ok_value("local_model_start", start_args());
    EXPECT_EQ(again["chat_model_id"], started["chat_model_id"]);
    EXPECT_EQ(local_provider()->credential_id, provider->credential_id);
    EXPECT_TRUE(local_provider()->enabled);
    EXPECT_TRUE(local_models_rows()[0].enabled);
    EXPECT_EQ(local_models_rows().size(), 1u);
}

// Each refusal in its place in the order of the checks; nothing is left behind.
TEST_F(LocalServerTest, StartChecksRefuseInTheirOrder) {
    const json vision = {{"quantization", "Q2_K"}, {"context_tokens", 2048}, {"kv_cache_type", "f16"},
                         {"vision", true},         {"mtp", false}};
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::string error;
    };
    PortHolder held;
    const std::vector<Case> cases = {
        {"port taken", [&] { port = held.port; }, fmt::format("local model port {} is already in use", held.port)},
        {"model not installed", [&] { fs::remove(models() / "manifest.json"); }, std::string(kModelNotInstalledText)},
        {"model file changed", [&] { put(model_file(), "other weights"); }, std::string(kModelNotInstalledText)},
        {"runtime missing", [&] { fs::remove(program()); }, std::string(kRuntimeNotInstalledText)},
        {"program changed since its install",
         [&] {
             put(runtime() / "runtime.json",
                 json{{"version", "b1"}, {"executable", program().string()}, {"installed_at_ms", 1},
                      {"executable_sha256", core::sha256_hex("another program")}}
                     .dump());
         },
         std::string(kRuntimeIntegrityText)},
        {"memory before vision",
         [&] {
             install_model(vision);
             hardware->memory = 1024;
         },
         std::string(kOverBudgetText)},
        {"vision", [&] { install_model(vision); }, std::string(kVisionMtpText)},
        {"mtp", [&] { install_model(json{{"quantization", "Q2_K"}, {"context_tokens", 2048}, {"kv_cache_type", "f16"},
                                         {"vision", false}, {"mtp", true}}); },
         std::string(kVisionMtpText)},
        {"start lock five minutes old",
         [&] {
             put(root() / "endpoint.starting.lock", "");
             fs::last_write_time(root() / "endpoint.starting.lock",
                                 fs::file_time_type::clock::now() - std::chrono::minutes(5));
         },
         std::string(kStartInProgressText)},
        {"start lock dated in the future",
         [&] {
             put(root() / "endpoint.starting.lock", "");
             fs::last_write_time(root() / "endpoint.starting.lock",
                                 fs::file_time_type::clock::now() + std::chrono::minutes(5));
         },
         std::string(kStartInProgressText)},
    };
    const std::string server = text_of(program());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        port = test::free_loopback_port();
        hardware->memory = 17179869184ull;
        clock.advance(std::chrono::milliseconds(kHardwareCacheMs + 1));
        install_model();
        put(program(), server);
        fs::permissions(program(), fs::perms::owner_all);
        fs::remove(runtime() / "runtime.json");
        c.arrange();
        EXPECT_EQ(error_of("local_model_start", start_args()), c.error);
        EXPECT_FALSE(running_pid());
        EXPECT_FALSE(fs::exists(root() / "endpoint.json"));
        EXPECT_FALSE(local_provider());
        fs::remove(root() / "endpoint.starting.lock");
    }
    EXPECT_TRUE(statuses().empty());
}

TEST_F(LocalServerTest, AStartLockLeftElevenMinutesAgoIsTakenOver) {
    put(root() / "endpoint.starting.lock", "");
    fs::last_write_time(root() / "endpoint.starting.lock", fs::file_time_type::clock::now() - std::chrono::minutes(11));
    const json started = ok_value("local_model_start", start_args());
    EXPECT_EQ(started["status"], "running");
    EXPECT_FALSE(fs::exists(root() / "endpoint.starting.lock"));
}

// A server that never binds, or ends at once, fails the start with the readiness text and is
// cleaned up: record empty, files gone, no enabled provider; the one that ended does so without
// waiting for the attempts to run out.
TEST_F(LocalServerTest, AServerThatNeverAnswersFailsTheStartAndIsCleanedUp) {
    for (const char* mode : {"no-bind", "exit"}) {
        SCOPED_TRACE(mode);
        env.set("KESTRUNE_FAKE_LLAMA_MODE", mode);
        // The one that ends is noticed at once, long before its attempts would run out.
        manager().server_ready_attempts = std::string(mode) == "exit" ? 1200 : 20;
        EXPECT_EQ(error_of("local_model_start", start_args()),
                  fmt::format("llama-server did not bind local model port {} before the startup timeout", port));
        EXPECT_FALSE(running_pid());
        EXPECT_FALSE(fs::exists(root() / "endpoint.json"));
        EXPECT_FALSE(fs::exists(root() / "endpoint.starting.lock"));
        EXPECT_FALSE(local_provider());
        EXPECT_EQ(log_lines().back()["message"], "local endpoint stopped");
    }
    const auto all = statuses();
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0]["status"], "stopping");
    EXPECT_EQ(all[1]["status"], "stopped");
}

// The server's output goes to its own log file, never to a pipe that could fill up.
TEST_F(LocalServerTest, AChattyServerKeepsAnsweringAndItsOutputGoesToItsLogFile) {
    env.set("KESTRUNE_FAKE_LLAMA_MODE", "chatty");
    ok_value("local_model_start", start_args());
    for (int i = 0; i < 4; ++i) EXPECT_EQ(test::http_request(port, "GET", "/v1/models").status, 200);
    EXPECT_GE(fs::file_size(root() / "logs" / "tiny-mistral.server.log"), 4u << 20);
    EXPECT_TRUE(ok_value("local_model_stop").is_null());
    // The next start truncates it.
    env.set("KESTRUNE_FAKE_LLAMA_MODE", "serve");
    ok_value("local_model_start", start_args());
    EXPECT_LT(fs::file_size(root() / "logs" / "tiny-mistral.server.log"), 1u << 20);
}

TEST_F(LocalServerTest, AServerKilledFromOutsideIsStaleOnceThenGone) {
    const json started = ok_value("local_model_start", start_args());
    const pid_t pid = started["pid"].get<pid_t>();
    ::kill(pid, SIGKILL);
    ASSERT_TRUE(wait_gone(pid));
    const json stale = ok_value("local_model_endpoint");
    json expected = started;
    expected["chat_model_id"] = nullptr;
    expected["status"] = "stale";
    EXPECT_EQ(stale, expected);
    EXPECT_TRUE(ok_value("local_model_endpoint").is_null());
    EXPECT_FALSE(fs::exists(root() / "endpoint.json"));
    EXPECT_FALSE(local_provider()->enabled);
    EXPECT_FALSE(local_models_rows()[0].enabled);
    EXPECT_EQ(log_lines().back(), (json{{"at_ms", clock.now_ms()}, {"level", "error"},
                                        {"message", "local endpoint exited unexpectedly"}}));
    const auto all = statuses();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1], (json{{"model_id", "tiny-mistral"}, {"status", "stale"}, {"endpoint", expected}}));
}

// "endpoint.json" from a server the app does not hold: stale once, without log line or event; a
// stop without a server answers null and still switches the provider off.
TEST_F(LocalServerTest, ALeftEndpointFileIsStaleWithoutEventAndAStopWithoutServerStillDisables) {
    const json started = ok_value("local_model_start", start_args());
    ok_value("local_model_stop");
    ASSERT_TRUE(db::update_provider_row(store.pool(), [&] {
        auto p = *local_provider();
        p.enabled = true;
        return p;
    }()));
    json left = started;
    left["chat_model_id"] = nullptr;
    left["pid"] = 999999999u;
    put(root() / "endpoint.json", left.dump(2));
    const std::size_t events_before = statuses().size();
    const std::size_t lines_before = log_lines().size();
    json expected = left;
    expected["status"] = "stale";
    EXPECT_EQ(ok_value("local_model_endpoint"), expected);
    EXPECT_FALSE(fs::exists(root() / "endpoint.json"));
    EXPECT_FALSE(local_provider()->enabled);
    EXPECT_TRUE(ok_value("local_model_endpoint").is_null());

    // An unreadable file is no endpoint.
    put(root() / "endpoint.json", "{\"model_id\":");
    EXPECT_TRUE(ok_value("local_model_endpoint").is_null());

    ASSERT_TRUE(db::update_provider_row(store.pool(), [&] {
        auto p = *local_provider();
        p.enabled = true;
        return p;
    }()));
    EXPECT_TRUE(ok_value("local_model_stop").is_null());
    EXPECT_FALSE(local_provider()->enabled);
    EXPECT_EQ(statuses().size(), events_before);
    EXPECT_EQ(log_lines().size(), lines_before);
}

// A later run takes over a server that still runs the installed program; a stop ends it. A file
// naming a process that runs anything else is only stale, and that process is left alone.
TEST_F(LocalServerTest, ALaterRunAdoptsItsServerButNeverAnotherProgram) {
    const json started = ok_value("local_model_start", start_args());
    const pid_t pid = started["pid"].get<pid_t>();

    LocalModelManager later(root(), hardware, &clock, "http://hub.test");
    adopt_left_server(later);
    {
        std::lock_guard lock(later.state_mutex);
        ASSERT_TRUE(later.state.server);
        EXPECT_EQ(later.state.server->endpoint.status, "running");
        EXPECT_EQ(later.state.server->endpoint.pid, static_cast<uint32_t>(pid));
    }
    auto endpoint = check_local_endpoint(later, store.pool(), nullptr);
    ASSERT_TRUE(endpoint && *endpoint);
    EXPECT_EQ((*endpoint)->status, "running");
    ASSERT_TRUE(stop_local_model(later, store.pool(), nullptr));
    EXPECT_TRUE(wait_gone(pid));
    EXPECT_FALSE(fs::exists(root() / "endpoint.json"));
    EXPECT_FALSE(local_provider()->enabled);
    // The first manager's own child has ended too: its check reports it stale.
    EXPECT_EQ(ok_value("local_model_endpoint")["status"], "stale");

    json left = started;
    left["chat_model_id"] = nullptr;
    left["pid"] = static_cast<uint32_t>(::getpid());
    put(root() / "endpoint.json", left.dump(2));
    LocalModelManager another(root(), hardware, &clock, "http://hub.test");
    adopt_left_server(another);
    {
        std::lock_guard lock(another.state_mutex);
        EXPECT_FALSE(another.state.server);
    }
    auto stale = check_local_endpoint(another, store.pool(), nullptr);
    ASSERT_TRUE(stale && *stale);
    EXPECT_EQ((*stale)->status, "stale");
}

TEST(LocalServerArgs, TheTemplateIsPassedOnlyWhenItHoldsMoreThanBlanks) {
    struct Case {
        std::optional<std::string> chat_template;
        std::vector<std::string> tail;
    };
    const Case cases[] = {
        {std::nullopt, {}},
        {"", {}},
        {" \t ", {}},
        {" chatml ", {"--chat-template", " chatml "}},
    };
    for (const auto& c : cases) {
        ModelParameters p{"Q4_K_M", 4096, "q8_0", false, false, c.chat_template};
        std::vector<std::string> expected{"--model", "/m.gguf", "--port", "4317", "--ctx-size", "4096",
                                          "--cache-type-k", "q8_0", "--cache-type-v", "q8_0"};
        expected.insert(expected.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(server_launch_args("/m.gguf", 4317, p), expected);
    }
}

}  // namespace
}  // namespace kestrune::desktop
