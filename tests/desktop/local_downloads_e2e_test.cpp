// Hub search, a model download cut and resumed, and the online runtime install on the real binary
// started headless, with the hub and the release API played by one loopback server named through
// KESTRUNE_HUB_URL and KESTRUNE_RELEASES_URL; the installed runtime then runs the model.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <thread>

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
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace ta = kestrune::desktop::test_archive;
using namespace kestrune::test::local_hub;

// The last progress payload of the task under `event`, once it is no longer running.
std::optional<json> ended(const kestrune::test::EventStreamReader& reader, const std::string& event,
                          const std::string& task_id) {
    std::optional<json> out;
    EXPECT_TRUE(kestrune::test::eventually(
        [&] {
            for (const auto& e : reader.events()) {
                if (e.value("event", "") != event || e["payload"]["task_id"] != task_id) continue;
                if (e["payload"]["status"] != "running") out = e["payload"];
            }
            return out.has_value();
        },
        std::chrono::seconds(60)));
    return out;
}

TEST(LocalDownloadsE2e, BrowseDownloadWithResumeInstallTheRuntimeAndStartTheModel) {
    const char* fake = std::getenv("KESTRUNE_FAKE_LLAMA_SERVER");
    ASSERT_NE(fake, nullptr) << "KESTRUNE_FAKE_LLAMA_SERVER is not set";
    kestrune::test::FakeHttpServer net;
    std::string body(300000, '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 31 >> 2);
    net.set_route("GET", "/api/models",
                  ScriptedResponse::json(200, R"([{"id":"M4-ai/TinyMistral-248M-v2-Instruct-GGUF","downloads":9,)"
                                              R"("siblings":[{"rfilename":"TinyMistral-248M-v2-Instruct.Q2_K.gguf"}]}])"));
    // The first answer is cut after 100000 bytes; the retry asks for the rest.
    net.enqueue("GET", kModelPath,
                ScriptedResponse::text(200, body, "application/octet-stream").with_drop_after(100000));
    net.enqueue("GET", kModelPath,
                ScriptedResponse::text(206, body.substr(100000), "application/octet-stream")
                    .with_header("Content-Range", "bytes 100000-299999/300000"));
    const std::string archive =
        ta::make(ta::Format::tar_gz,
                 {ta::file("build/bin/llama-server", ta::read_file(fake), 0755),
                  ta::file("build/bin/libggml.so.1", "lib"), ta::symlink("build/bin/libggml.so", "libggml.so.1")});
    net.set_route("GET", kestrune::test::local_hub::list_runtime_release(net, archive),
                  ScriptedResponse::text(200, archive, "application/gzip")
                      .split_at({1000, 2000}, std::chrono::milliseconds(300)));

    auto started = kestrune::test::local_hub::start_on_hub(net);
    ASSERT_TRUE(started);
    auto& app = *started;
    kestrune::test::EventStreamReader reader(app.port(), app.token());
    ASSERT_TRUE(reader.wait_open());

    auto [bs, browsed] = call(app, "local_model_browse", {{"query", "tiny"}});
    ASSERT_EQ(bs, 200) << browsed;
    ASSERT_EQ(browsed.size(), 1u);
    EXPECT_EQ(browsed[0]["quantizations"], json::array({"TinyMistral-248M-v2-Instruct.Q2_K.gguf"}));

    const json download = {{"modelId", "tiny-mistral"}, {"quantization", "Q2_K"}};
    auto [ds, first] = call(app, "local_model_download", download);
    ASSERT_EQ(ds, 200) << first;
    auto cut = ended(reader, "local-model-download-progress", first);
    ASSERT_TRUE(cut);
    EXPECT_EQ((*cut)["status"], "error");
    auto [as, activity] = call(app, "local_model_activity");
    ASSERT_EQ(as, 200);
    EXPECT_EQ(activity[0]["resumable"], true);

    auto [rs, second] = call(app, "local_model_download", download);
    ASSERT_EQ(rs, 200) << second;
    auto done = ended(reader, "local-model-download-progress", second);
    ASSERT_TRUE(done);
    EXPECT_EQ((*done)["status"], "complete") << *done;
    EXPECT_EQ((*done)["downloaded_bytes"], body.size());
    EXPECT_EQ(net.requests().back().headers.get("Range"), std::optional<std::string>("bytes=100000-"));
    auto [is, installed] = call(app, "local_model_installed");
    ASSERT_EQ(is, 200);
    ASSERT_EQ(installed.size(), 1u);
    EXPECT_EQ(installed[0]["status"], "verified");
    EXPECT_EQ(installed[0]["sha256"], kestrune::core::sha256_hex(body));

    auto [ins, task] = call(app, "local_model_install_runtime", {{"force", true}});
    ASSERT_EQ(ins, 200) << task;
    EXPECT_EQ(call(app, "local_model_runtime").second["status"], "installing");
    auto installed_runtime = ended(reader, "local-model-runtime-progress", task);
    ASSERT_TRUE(installed_runtime);
    EXPECT_EQ((*installed_runtime)["status"], "complete") << *installed_runtime;
    auto [ss, runtime] = call(app, "local_model_runtime");
    EXPECT_EQ(runtime["status"], "ready");
    EXPECT_EQ(runtime["version"], "b7100");

    auto [st, server] = call(app, "local_model_start", {{"modelId", "tiny-mistral"}, {"port", kestrune::test::free_loopback_port()}});
    ASSERT_EQ(st, 200) << server;
    const pid_t pid = server["pid"].get<pid_t>();
    EXPECT_EQ(call(app, "local_model_stop").first, 200);
    if (kestrune::platform::process::process_running(pid)) ::kill(-pid, SIGKILL);
}

}  // namespace
