// The move of the local-model tree on the real binary started headless: a model downloaded from
// the loopback hub and a runtime installed from the loopback release API move to another folder,
// the model starts from there, and after a restart it is still listed verified and starts again.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "bridge_test_client.hpp"
#include "core/digest.hpp"
#include "local_models/runtime_install.hpp"
#include "local_hub_e2e.hpp"
#include "platform/process.hpp"
#include "runtime_archive_builder.hpp"
#include "support/app_process.hpp"
#include "support/bridge_call.hpp"
#include "support/eventually.hpp"
#include "support/fake_http_server.hpp"
#include "support/free_port.hpp"

namespace {

namespace fs = std::filesystem;
namespace ta = kestrune::desktop::test_archive;
using namespace kestrune::test::local_hub;

// The status the task under `event` ended with.
std::string ended(const kestrune::test::EventStreamReader& reader, const std::string& event,
                  const std::string& task_id) {
    std::string out;
    EXPECT_TRUE(kestrune::test::eventually(
        [&] {
            for (const auto& e : reader.events()) {
                if (e.value("event", "") != event || e["payload"]["task_id"] != task_id) continue;
                if (e["payload"]["status"] != "running" && e["payload"]["status"] != "queued")
                    out = e["payload"]["status"];
            }
            return !out.empty();
        },
        std::chrono::seconds(60)));
    return out;
}

// Starts the model on a free port, checks where its file is, and stops it again.
void start_and_stop(const AppProcess& app, const fs::path& models) {
    auto [st, server] =
        call(app, "local_model_start", {{"modelId", "tiny-mistral"}, {"port", kestrune::test::free_loopback_port()}});
    ASSERT_EQ(st, 200) << server;
    const pid_t pid = server["pid"].get<pid_t>();
    const auto& args = server["launch_args"];
    ASSERT_GE(args.size(), 2u);
    EXPECT_EQ(args[1], (models / "TinyMistral-248M-v2-Instruct.Q2_K.gguf").string());
    EXPECT_EQ(call(app, "local_model_stop").first, 200);
    if (kestrune::platform::process::process_running(pid)) ::kill(-pid, SIGKILL);
}

TEST(LocalStorageE2e, AMovedTreeStartsItsModelAndStaysWhereItWentAfterARestart) {
    const char* fake = std::getenv("KESTRUNE_FAKE_LLAMA_SERVER");
    ASSERT_NE(fake, nullptr) << "KESTRUNE_FAKE_LLAMA_SERVER is not set";
    kestrune::test::FakeHttpServer net;
    const std::string body(200000, 'g');
    net.set_route("GET", kModelPath, ScriptedResponse::text(200, body, "application/octet-stream"));
    const std::string archive =
        ta::make(ta::Format::tar_gz, {ta::file("build/bin/llama-server", ta::read_file(fake), 0755)});
    net.set_route("GET", kestrune::test::local_hub::list_runtime_release(net, archive),
                  ScriptedResponse::text(200, archive, "application/gzip"));

    auto started = kestrune::test::local_hub::start_on_hub(net);
    ASSERT_TRUE(started);
    auto& app = *started;
    kestrune::test::EventStreamReader reader(app.port(), app.token());
    ASSERT_TRUE(reader.wait_open());

    auto [ds, download] = call(app, "local_model_download", {{"modelId", "tiny-mistral"}, {"quantization", "Q2_K"}});
    ASSERT_EQ(ds, 200) << download;
    EXPECT_EQ(ended(reader, "local-model-download-progress", download), "complete");
    auto [is, install] = call(app, "local_model_install_runtime", {{"force", true}});
    ASSERT_EQ(is, 200) << install;
    EXPECT_EQ(ended(reader, "local-model-runtime-progress", install), "complete");

    const fs::path destination = app.root() / "elsewhere" / "models-store";
    auto [ms, moved] = call(app, "local_model_migrate_storage", {{"destination", destination.string()}});
    ASSERT_EQ(ms, 200) << moved;
    EXPECT_EQ(moved["directory"], (destination / "models").string());
    EXPECT_GE(moved["model_bytes"].get<uint64_t>(), body.size());
    EXPECT_EQ(moved["migration_allowed"], true);
    EXPECT_EQ(call(app, "get_user_config").second["effective"]["local_models_dir"], destination.string());
    start_and_stop(app, destination / "models");
    app.stop();

    AppProcessOptions same_root;
    same_root.root = app.root();
    auto restarted = kestrune::test::local_hub::start_on_hub(net, same_root);
    ASSERT_TRUE(restarted);
    auto& again = *restarted;
    auto [ls, installed] = call(again, "local_model_installed");
    ASSERT_EQ(ls, 200) << installed;
    ASSERT_EQ(installed.size(), 1u);
    EXPECT_EQ(installed[0]["status"], "verified");
    EXPECT_EQ(installed[0]["file_path"], (destination / "models" / "TinyMistral-248M-v2-Instruct.Q2_K.gguf").string());
    EXPECT_EQ(call(again, "local_model_storage").second["directory"], (destination / "models").string());
    start_and_stop(again, destination / "models");
}

}  // namespace
