// The online runtime install through its commands against a loopback release API that serves
// real .tar.gz and .zip archives holding the fake server program: the asset choice, published
// digests, unsafe versions and addresses, failing downloads and archives, cancels, and what the
// runtime folder holds afterwards.
#include <gtest/gtest.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "core/digest.hpp"
#include "desktop/event_bus.hpp"
#include "local_model_fixture.hpp"
#include "local_models/runtime_install.hpp"
#include "runtime_archive_builder.hpp"
#include "support/eventually.hpp"
#include "support/fake_http_server.hpp"

namespace kestrune::desktop {
// The local-model services are used here by their own names.
using namespace local_models;
namespace {

namespace fs = std::filesystem;
namespace ta = test_archive;
using json = nlohmann::json;
using namespace std::chrono_literals;

using ta::fake_server_bytes;

// A release laid out as the project packs it: everything below "build/bin", the libraries beside
// the server with their versioned links.
std::string release_archive(ta::Format format = ta::Format::tar_gz, const std::string& server_name = "llama-server") {
    // The server is packed with mode 0644, so an execute bit found after an install was set by the
    // install and not by the archive. LICENSE sits in build/, outside build/bin/, to show that
    // content beside the server's folder is left out.
    return ta::make(format, {ta::folder("build/"), ta::folder("build/bin/"), ta::file("build/LICENSE", "MIT"),
                             ta::file("build/bin/" + server_name, fake_server_bytes(), 0644),
                             ta::file("build/bin/libllama.so.1", "library"),
                             ta::symlink("build/bin/libllama.so", "libllama.so.1")});
}

// Without a digest the key is left out entirely instead of being null. The size is a fixed 1 that
// matches no archive, so a byte total equal to the archive's real length can't have come from this
// field.
json asset(const std::string& name, const std::string& url, std::optional<std::string> digest = std::nullopt) {
    json a = {{"name", name}, {"browser_download_url", url}, {"size", 1}};
    if (digest) a["digest"] = *digest;
    return a;
}

// Each asset's address is a short label, so the chosen address tells which list entry won. In
// "current release" the Windows and Vulkan builds come first but are passed over, "a" is for
// another architecture, and "x" beats "z" because it stands earlier in the list.
TEST(RuntimeAssetChoice, TheFirstPlainLinuxArchiveForTheMachineIsTakenThenAnyLinuxArchiveForIt) {
    struct Case {
        const char* what;
        json assets;
        std::string architecture;
        std::optional<std::string> chosen;
    };
    const Case cases[] = {
        {"current release",
         json::array({asset("llama-b1-bin-win-cpu-x64.zip", "w"), asset("llama-b1-bin-ubuntu-vulkan-x64.tar.gz", "v"),
                      asset("llama-b1-bin-ubuntu-arm64.tar.gz", "a"), asset("llama-b1-bin-ubuntu-x64.tar.gz", "x"),
                      asset("llama-b1-bin-ubuntu-x64.zip", "z")}),
         "x64", "x"},
        {"other architecture", json::array({asset("llama-b1-bin-ubuntu-x64.tar.gz", "x"),
                                            asset("llama-b1-bin-ubuntu-arm64.tar.gz", "a")}),
         "arm64", "a"},
        {"older .zip-only release", json::array({asset("cudart-llama-bin-win-cu12-x64.zip", "c"),
                                                 asset("llama-b0-bin-ubuntu-x64.zip", "z")}),
         "x64", "z"},
        {"upper-case names", json::array({asset("LLAMA-B1-BIN-UBUNTU-X64.TAR.GZ", "u")}), "x64", "u"},
        {"only driver-bound builds: the first Linux one",
         json::array({asset("llama-b1-bin-ubuntu-cuda-x64.tar.gz", "cu"), asset("llama-b1-bin-linux-rocm-x64.tar.gz", "r")}),
         "x64", "cu"},
        {"sources and other formats are no runtime",
         json::array({asset("llama-b1-source.tar.gz", "s"), asset("llama-b1-bin-ubuntu-x64.tar.xz", "xz"),
                      asset("llama-b1-bin-macos-x64.tar.gz", "m")}),
         "x64", std::nullopt},
        {"ill-formed assets are skipped",
         json::array({"text", json{{"name", "llama-bin-ubuntu-x64.tar.gz"}}, json{{"name", 1}, {"browser_download_url", "n"}},
                      asset("llama-bin-linux-x64.tar.gz", "ok")}),
         "x64", "ok"},
        {"no asset list", json(nullptr), "x64", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A null asset list stands for a release object that has no "assets" key at all, which
        // must give the same error as a list without a usable entry.
        const json release = c.assets.is_null() ? json{{"tag_name", "b1"}} : json{{"assets", c.assets}};
        auto chosen = choose_runtime_asset(release, c.architecture);
        if (!c.chosen) {
            ASSERT_FALSE(chosen);
            EXPECT_EQ(chosen.error().message(), kNoCompatibleAssetText);
            continue;
        }
        ASSERT_TRUE(chosen) << chosen.error().message();
        EXPECT_EQ(chosen->url, *c.chosen);
    }
    // A digest counts only with the "sha256:" prefix, which is stripped: "sha256:ab12" becomes
    // "ab12". An "md5:" digest doesn't rule the asset out; it is still chosen, with no digest to
    // check against.
    const json with_digests = {{"assets", json::array({asset("llama-bin-ubuntu-x64.tar.gz", "u", "sha256:ab12"),
                                                       asset("llama-bin-ubuntu-x64.zip", "z", "md5:ab")})}};
    EXPECT_EQ(choose_runtime_asset(with_digests, "x64")->sha256, std::optional<std::string>("ab12"));
    const json other_digest = {{"assets", json::array({asset("llama-bin-ubuntu-x64.zip", "z", "md5:ab")})}};
    EXPECT_EQ(choose_runtime_asset(other_digest, "x64")->sha256, std::nullopt);
}

TEST(RuntimeVersions, OnlyOnePlainFileNameComponentIsAVersion) {
    // "..." passes although "." and ".." are refused: it is an ordinary file name, while the other
    // two name the folder itself and its parent.
    for (const char* ok : {"b6000", "latest", "custom", "v1.2.3+build_4-x", "..."}) EXPECT_TRUE(is_safe_version(ok)) << ok;
    for (const char* bad : {"", ".", "..", "../x", "a/b", "a\\b", "b 1", "b\n", "ü"}) EXPECT_FALSE(is_safe_version(bad)) << bad;
}

// Points the manager's release lookup at a loopback server and listens for its progress events. A
// test usually calls publish() to script the release and its archive, then install(), which starts
// the command, stores the task id and returns the progress events up to the final one. Tests that
// must act while the install runs call the command themselves and collect the events afterwards.
class RuntimeInstallTest : public LocalModelFixture {
protected:
    RuntimeInstallTest() {
        manager().releases_base_url = api.base_url();
        // With pieces of 256 KiB and an interval of an hour, progress reports follow the bytes
        // received and not the clock, so a test can expect a report at exactly 262144 bytes.
        manager().download_piece_bytes = 256 * 1024;
        manager().download_piece_interval = 1h;
        // Subscribed before any install starts, so the first progress event can't be missed.
        listener = events.subscribe();
    }
    void TearDown() override {
        api.stop();
        // The server and the listener belong to this class and are destroyed before the base's
        // members, so background work is stopped here, while both still exist.
        state.background.stop();
        LocalModelFixture::TearDown();
    }

    fs::path runtime() const { return root() / "runtime"; }

    // The latest release naming one archive for this machine, served beside it.
    void publish(const std::string& archive, std::optional<std::string> digest, json tag = "b7001",
                 std::chrono::milliseconds pause = 0ms) {
        // The name carries the architecture of the machine running the test, so the asset choice
        // accepts it anywhere. It says b7001 whatever tag is published; files in the runtime
        // folder are named after the tag instead.
        const std::string name = "llama-b7001-bin-ubuntu-" + release_architecture() + ".tar.gz";
        json release = {{"assets", json::array({asset("llama-b7001-bin-win-cpu-x64.zip", api.url("/win.zip")),
                                                 asset(name, api.url("/download/" + name), digest)})}};
        // A null tag leaves "tag_name" out of the release, which makes the install fall back to
        // the version "latest".
        if (!tag.is_null()) release["tag_name"] = tag;
        api.set_route("GET", std::string(kLatestReleasePath), test::ScriptedResponse::json(200, release.dump()));
        auto body = test::ScriptedResponse::text(200, archive, "application/octet-stream");
        std::vector<size_t> cuts;
        // Cuts the body every 64 KiB, so that a pause can stretch the download long enough for a
        // test to act during it. An archive of 200000 bytes is cut at 65536, 131072 and 196608,
        // giving four pieces; one of 65536 bytes or less stays whole.
        for (size_t at = 65536; at < archive.size(); at += 65536) cuts.push_back(at);
        body.split_at(cuts, pause);
        api.set_route("GET", "/download/" + name, body);
    }

    std::vector<json> progress_until_end() {
        // The namespace must be spelled out, because this method's own name hides the free
        // function inside the class.
        return desktop::progress_until_end(*listener, "local-model-runtime-progress", 30s);
    }

    // Forced by default, so it also runs over a runtime that is already in place. If the command
    // itself is refused, the test is marked failed and the result is empty, so check for that
    // before calling back() on it.
    std::vector<json> install(json args = {{"force", true}}) {
        auto reply = call("local_model_install_runtime", args);
        EXPECT_TRUE(reply.ok) << reply.error;
        if (!reply.ok) return {};
        task_id = json::parse(reply.value_json);
        return progress_until_end();
    }

    test::FakeHttpServer api;
    std::shared_ptr<EventListener> listener;
    std::string task_id;
};

TEST_F(RuntimeInstallTest, TheLatestReleaseIsCheckedUnpackedAndRecordedWithTheServersDigest) {
    const std::string archive = release_archive();
    // The 30 ms pause between pieces keeps the install running while the status and the second
    // install call below are checked.
    publish(archive, "sha256:" + core::sha256_hex(archive), "b7001", 30ms);
    auto reply = call("local_model_install_runtime", json::object());
    ASSERT_TRUE(reply.ok) << reply.error;
    task_id = json::parse(reply.value_json);
    // 36 characters is the length of a UUID in its hyphenated text form.
    EXPECT_EQ(task_id.size(), 36u);
    EXPECT_EQ(ok_value("local_model_runtime")["status"], "installing");
    // Force replaces an installed runtime but doesn't get past an install that is still running.
    EXPECT_EQ(error_of("local_model_install_runtime", {{"force", true}}), kRuntimeInstallRunningText);
    const auto progress = progress_until_end();

    // At least four events: the download at zero bytes, one or more download pieces, the
    // extraction and the completion. The check also guards the indexing below. The second event's
    // 262144 bytes need an archive at least that large, which depends on the size of the fake
    // server program.
    ASSERT_GE(progress.size(), 4u);
    EXPECT_EQ(progress.front()["phase"], "download");
    EXPECT_EQ(progress.front()["downloaded_bytes"], 0);
    EXPECT_EQ(progress[1]["downloaded_bytes"], 256 * 1024);
    EXPECT_EQ(progress[1]["total_bytes"], archive.size());
    const json& extract = progress[progress.size() - 2];
    EXPECT_EQ(extract["phase"], "extract");
    EXPECT_EQ(extract["percentage"], 100.0);
    EXPECT_EQ(extract["downloaded_bytes"], archive.size());
    EXPECT_EQ(progress.back()["status"], "complete");
    EXPECT_EQ(progress.back()["phase"], "complete");

    for (const auto& request : api.requests())
        EXPECT_EQ(request.headers.get("User-Agent"), std::optional<std::string>(kRuntimeUserAgent)) << request.path;
    const auto program = runtime() / "llama-server";
    EXPECT_TRUE((fs::status(program).permissions() & fs::perms::owner_exec) != fs::perms::none);
    // The library link must arrive as a link with its relative target, not as a copy of the file
    // it points to.
    EXPECT_TRUE(fs::is_symlink(runtime() / "libllama.so"));
    EXPECT_EQ(fs::read_symlink(runtime() / "libllama.so"), "libllama.so.1");
    EXPECT_FALSE(fs::exists(runtime() / "LICENSE"));
    // Both working paths are named after the version, and a successful install removes them.
    EXPECT_FALSE(fs::exists(runtime() / "b7001.tar.gz.part"));
    EXPECT_FALSE(fs::exists(runtime() / "b7001.extract"));
    const json manifest = json::parse(text_of(runtime() / "runtime.json"));
    EXPECT_EQ(manifest["version"], "b7001");
    EXPECT_EQ(manifest["executable"], program.string());
    // The recorded digest is that of the unpacked server program, not the archive digest that the
    // release publishes.
    EXPECT_EQ(manifest["executable_sha256"], core::sha256_hex(fake_server_bytes()));
    const json status = ok_value("local_model_runtime");
    EXPECT_EQ(status["status"], "ready");
    EXPECT_EQ(status["version"], "b7001");

    // Ready now: another install needs force.
    EXPECT_EQ(error_of("local_model_install_runtime", json::object()), kRuntimeAlreadyInstalledText);
    const json record = ok_value("local_model_activity")[0];
    EXPECT_EQ(record["kind"], "runtime");
    EXPECT_EQ(record["status"], "complete");
    // A finished task can no longer be cancelled; its id is then reported as not found.
    EXPECT_EQ(error_of("local_model_cancel_runtime", {{"taskId", task_id}}), kRuntimeTaskNotFoundText);
}

TEST_F(RuntimeInstallTest, FailedInstallsEndWithTheirTextAndLeaveTheRuntimeAsItWas) {
    const std::string good = release_archive();
    struct Case {
        const char* what;
        std::string archive;
        std::optional<std::string> digest;
        json tag;
        std::string error;
        // Whether the downloaded .part file remains. A digest mismatch deletes it, a failure while
        // unpacking keeps it, and an unsafe tag fails without leaving one.
        bool archive_kept;
    };
    const Case cases[] = {
        {"digest differs", good, "sha256:" + core::sha256_hex("other"), "b7001", std::string(kRuntimeChecksumText),
         false},
        {"not an archive", "garbage", std::nullopt, "b7001", std::string(kExtractFailedText), true},
        {"archive without the server",
         ta::make(ta::Format::tar_gz, {ta::file("build/bin/llama-cli", "x")}), std::nullopt, "b7001",
         std::string(kArchiveWithoutServerText), true},
        {"server named in other case", release_archive(ta::Format::tar_gz, "LLAMA-SERVER"), std::nullopt, "b7001",
         std::string(kArchiveWithoutServerText), true},
        {"tag that leaves the folder", good, std::nullopt, "../escape", std::string(kUnsafeVersionText), false},
    };
    // A recognisable old runtime, whose script and manifest are compared after each case to show
    // that a failed install replaced neither.
    put(runtime() / "llama-server", "#!/bin/sh\n");
    put(runtime() / "runtime.json", R"({"version":"old","executable":"x","installed_at_ms":1})");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Some cases leave their .part file behind. Without this removal the last case, which
        // expects none, would find the one from the case before it.
        fs::remove(runtime() / "b7001.tar.gz.part");
        publish(c.archive, c.digest, c.tag);
        const auto progress = install();
        ASSERT_FALSE(progress.empty());
        EXPECT_EQ(progress.back()["status"], "error");
        EXPECT_EQ(progress.back()["error"], c.error);
        EXPECT_EQ(fs::exists(runtime() / "b7001.tar.gz.part"), c.archive_kept);
        EXPECT_EQ(text_of(runtime() / "llama-server"), "#!/bin/sh\n");
        EXPECT_EQ(json::parse(text_of(runtime() / "runtime.json"))["version"], "old");
        // Joined to the runtime folder, the tag "../escape" would put the download one level up,
        // at this path.
        EXPECT_FALSE(fs::exists(root() / "escape.tar.gz.part"));
    }

    api.set_route("GET", std::string(kLatestReleasePath), test::ScriptedResponse::json(503, "{}"));
    EXPECT_EQ(install().back()["error"], "runtime release lookup failed with HTTP 503 Service Unavailable");
    api.set_route("GET", std::string(kLatestReleasePath),
                  test::ScriptedResponse::json(200, json{{"tag_name", "b1"}, {"assets", json::array()}}.dump()));
    EXPECT_EQ(install().back()["error"], kNoCompatibleAssetText);
    // The release route still answers with an empty asset list, yet the error is about the
    // download: an address given by the caller skips the lookup.
    EXPECT_EQ(install({{"force", true}, {"url", api.url("/missing.tar.gz")}}).back()["error"],
              "runtime download failed with HTTP 404 Not Found");
}

TEST_F(RuntimeInstallTest, AnAddressGivenByTheCallerNeedsAPlainVersionAndAWebAddress) {
    struct Case {
        const char* what;
        json args;
        std::string error;
    };
    // These are refused in the command's own reply, before a task exists, so no progress events
    // are awaited. The checks after the loop confirm that neither the runtime folder nor the
    // activity file was created.
    const Case cases[] = {
        {"file address", {{"force", true}, {"url", "file:///etc/passwd"}}, std::string(kNotWebAddressText)},
        {"version with a path", {{"force", true}, {"url", "http://127.0.0.1:1/a.tar.gz"}, {"version", "../x"}},
         std::string(kUnsafeVersionText)},
        {"version that is a dot", {{"force", true}, {"url", "http://127.0.0.1:1/a.tar.gz"}, {"version", "."}},
         std::string(kUnsafeVersionText)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(error_of("local_model_install_runtime", c.args), c.error);
    }
    EXPECT_FALSE(fs::exists(runtime()));
    EXPECT_FALSE(fs::exists(root() / "activity.json"));

    // Without a version the install is named "custom"; a .zip keeps its extension.
    const std::string archive = release_archive(ta::Format::zip);
    api.set_route("GET", "/mine.zip", test::ScriptedResponse::text(200, archive, "application/zip"));
    const auto progress = install({{"force", true}, {"url", api.url("/mine.zip")}});
    EXPECT_EQ(progress.back()["status"], "complete") << progress.back();
    EXPECT_EQ(json::parse(text_of(runtime() / "runtime.json"))["version"], "custom");
    EXPECT_TRUE(api.requests().size() == 1u);  // no release lookup
}

TEST_F(RuntimeInstallTest, AReleaseWithoutATagIsLatestAndACancelKeepsThePartialArchive) {
    const std::string archive = release_archive();
    // The 200 ms pause between pieces leaves time to cancel in the middle of the download.
    publish(archive, std::nullopt, nullptr, 200ms);
    auto reply = call("local_model_install_runtime", {{"force", true}});
    ASSERT_TRUE(reply.ok) << reply.error;
    task_id = json::parse(reply.value_json);
    const auto partial = runtime() / "latest.tar.gz.part";
    ASSERT_TRUE(test::eventually([&] {
        std::error_code ec;
        // The file may not exist yet, so the overload that doesn't throw is used. On failure
        // file_size returns the largest possible value, which is also above zero, so the error
        // code has to be tested as well.
        return fs::file_size(partial, ec) > 0 && !ec;
    }));
    // The reply only shows that the cancel was accepted; the install has ended once the
    // "cancelled" event arrives, so the files are checked after that.
    EXPECT_TRUE(call("local_model_cancel_runtime", {{"taskId", task_id}}).ok);
    const auto progress = progress_until_end();
    EXPECT_EQ(progress.back()["status"], "cancelled");
    EXPECT_EQ(progress.back()["error"], kRuntimeCancelledText);
    EXPECT_TRUE(fs::exists(partial));
    EXPECT_FALSE(fs::exists(runtime() / "llama-server"));
    EXPECT_EQ(ok_value("local_model_runtime")["status"], "missing");
}

TEST_F(RuntimeInstallTest, TheCommandsAreDeclaredAsTheCommandTableSays) {
    expect_declared_as_command_table({"local_model_install_runtime", "local_model_cancel_runtime", "local_model_browse"});
}

}  // namespace
}  // namespace kestrune::desktop
