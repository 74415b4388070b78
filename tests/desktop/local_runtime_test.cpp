// The llama.cpp runtime of the local-model tree: its status, the install of the carried archive
// from real .zip and .tar.gz archives that hold the fake server program, archives that try to
// write outside the runtime folder or are damaged, and local_model_runtime.
#include <gtest/gtest.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "core/digest.hpp"
#include "local_model_fixture.hpp"
#include "local_models/llama_runtime.hpp"
#include "local_models/transfer.hpp"
#include "runtime_archive_builder.hpp"
#include "support/log_capture.hpp"

namespace kestrune::desktop {
// The local-model services are used here by their own names.
using namespace local_models;
namespace {

namespace fs = std::filesystem;
namespace ta = test_archive;
using json = nlohmann::json;

using ta::fake_server_bytes;

const std::string kBom = "\xEF\xBB\xBF";

// A release as the carried archive lays it out: the server (mode from the archive), a library
// with its versioned link beside it, a licence and the packaging note.
std::vector<ta::Entry> release_entries(const std::string& bundled, int server_mode = 0755) {
    return {ta::file("llama-server", fake_server_bytes(), server_mode), ta::file("libllama.so.1", "library"),
            ta::symlink("libllama.so", "libllama.so.1"), ta::file("LICENSE", "MIT"),
            ta::file("bundled-runtime.json", bundled)};
}

class LocalRuntimeTest : public LocalModelFixture {
protected:
    fs::path runtime() const { return root() / "runtime"; }

    void carry(std::string archive) {
        auto owned = std::make_shared<const std::string>(std::move(archive));
        manager().set_embedded_runtime(EmbeddedRuntimeArchive{*owned, owned});
    }

    // Everything below the temporary folder except the runtime folder's own content.
    std::vector<std::string> outside_runtime() const {
        std::vector<std::string> out;
        for (const auto& p : fs::recursive_directory_iterator(dir.path())) {
            const auto rel = p.path().lexically_relative(dir.path()).string();
            if (rel.rfind("local-models/runtime/", 0) == 0) continue;
            out.push_back(rel);
        }
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(LocalRuntimeTest, TheStatusDependsOnTheServerProgramAndTakesTheVersionFromRuntimeJson) {
    struct Case {
        const char* what;
        bool program;
        std::optional<std::string> manifest;
        json status;
        json version;
    };
    const Case cases[] = {
        {"empty folder", false, std::nullopt, "missing", nullptr},
        {"manifest without program", false, R"({"version":"b1","executable":"x","installed_at_ms":1})", "missing",
         nullptr},
        {"program without manifest", true, std::nullopt, "ready", nullptr},
        {"manifest not JSON", true, "{not json", "ready", nullptr},
        {"manifest with a BOM", true, kBom + R"({"version":"b1","executable":"x","installed_at_ms":1})", "ready",
         nullptr},
        {"manifest of an older install", true, R"({"version":"b2","executable":"x","installed_at_ms":1})", "ready",
         "b2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(runtime());
        fs::create_directories(runtime());
        if (c.program) put(runtime() / "llama-server", "#!/bin/sh\n");
        if (c.manifest) put(runtime() / "runtime.json", *c.manifest);
        const json status = ok_value("local_model_runtime");
        EXPECT_EQ(status["status"], c.status);
        EXPECT_EQ(status["version"], c.version);
        EXPECT_EQ(status["executable"],
                  c.program ? json((runtime() / "llama-server").string()) : json(nullptr));
        EXPECT_EQ(status["checked_at_ms"], clock.now_ms());
        EXPECT_TRUE(status["error"].is_null());
    }
    // Member order of the reply.
    auto reply = call("local_model_runtime");
    EXPECT_EQ(reply.value_json.rfind(R"({"status":"ready","version":"b2","executable":)", 0), 0u) << reply.value_json;
}

TEST_F(LocalRuntimeTest, TheCarriedArchiveIsUnpackedWhenTheRuntimeIsMissing) {
    struct Case {
        ta::Format format;
        std::string bundled;
        json version;
    };
    const Case cases[] = {
        {ta::Format::zip, R"({"version":"b10373","asset":"a.zip","source":"s","fetched_at_utc":"t"})", "b10373"},
        {ta::Format::tar_gz, R"({"version":"b10373"})", "b10373"},
        // The packaging step writes the note with a byte-order mark: it does not parse.
        {ta::Format::zip, kBom + R"({"version":"b10373"})", "embedded"},
        {ta::Format::tar_gz, "[]", "embedded"},
    };
    const std::string server = fake_server_bytes();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bundled);
        fs::remove_all(runtime());
        // A zip made elsewhere often has no mode bits for the program: it must run anyway.
        carry(ta::make(c.format, release_entries(c.bundled, c.format == ta::Format::zip ? 0644 : 0755)));
        const json status = ok_value("local_model_runtime");
        EXPECT_EQ(status["status"], "ready");
        EXPECT_EQ(status["version"], c.version);
        const fs::path program = runtime() / "llama-server";
        EXPECT_EQ(status["executable"], program.string());
        EXPECT_EQ(text_of(program), server);
        EXPECT_EQ(::access(program.c_str(), X_OK), 0);
        EXPECT_TRUE(fs::is_symlink(runtime() / "libllama.so"));
        EXPECT_EQ(text_of(runtime() / "libllama.so"), "library");
        EXPECT_TRUE(fs::exists(runtime() / "LICENSE"));
        const json manifest = json::parse(text_of(runtime() / "runtime.json"));
        EXPECT_EQ(manifest, (json{{"version", c.version},
                                  {"executable", program.string()},
                                  {"installed_at_ms", clock.now_ms()},
                                  {"executable_sha256", core::sha256_hex(server)}}));
        // No staging or set-aside folder stays beside the runtime.
        EXPECT_EQ(outside_runtime(), (std::vector<std::string>{"local-models", "local-models/models",
                                                               "local-models/runtime"}));
    }
}

TEST_F(LocalRuntimeTest, AReadyRuntimeIsNeitherUnpackedAgainNorRewritten) {
    carry(ta::make(ta::Format::zip, release_entries(R"({"version":"b1"})")));
    ASSERT_EQ(ok_value("local_model_runtime")["version"], "b1");
    const std::string manifest = text_of(runtime() / "runtime.json");
    carry(ta::make(ta::Format::zip, release_entries(R"({"version":"b2"})")));
    clock.advance(std::chrono::milliseconds(5000));
    const json again = ok_value("local_model_runtime");
    EXPECT_EQ(again["version"], "b1");
    EXPECT_EQ(text_of(runtime() / "runtime.json"), manifest);
}

TEST_F(LocalRuntimeTest, WithoutACarriedArchiveTheRuntimeStaysMissingAndNothingIsLogged) {
    test::LogCapture log("debug");
    const json status = ok_value("local_model_runtime");
    EXPECT_EQ(status["status"], "missing");
    EXPECT_FALSE(fs::exists(runtime() / "runtime.json"));
    EXPECT_EQ(log.count("embedded llama.cpp runtime"), 0u);
}

TEST_F(LocalRuntimeTest, ARegisteredInstallJobReadsAsInstallingEvenOverAReadyRuntime) {
    fs::create_directories(runtime());
    put(runtime() / "llama-server", "x");
    manager().runtime_tasks.insert("runtime-1", core::CancellationToken());
    auto reply = call("local_model_runtime");
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(reply.value_json, R"({"status":"installing","version":null,"executable":null,"checked_at_ms":)" +
                                    std::to_string(clock.now_ms()) + R"(,"error":null})");
    manager().runtime_tasks.erase("runtime-1");
    EXPECT_EQ(ok_value("local_model_runtime")["status"], "ready");
}

// Archives from outside may try to write beyond the runtime folder or be damaged: each is refused
// whole, with one warning, nothing outside the folder and no partial runtime; a later sound
// archive installs.
TEST_F(LocalRuntimeTest, ArchivesThatEscapeOrAreDamagedLeaveNoRuntimeAndNothingOutside) {
    const std::string server = fake_server_bytes();
    auto with_server = [&](std::vector<ta::Entry> extra) {
        std::vector<ta::Entry> entries{ta::file("llama-server", server, 0755)};
        entries.insert(entries.end(), extra.begin(), extra.end());
        return entries;
    };
    struct Case {
        const char* what;
        ta::Format format;
        std::vector<ta::Entry> entries;
        std::string error;
        bool corrupt = false;
    };
    std::vector<Case> cases = {
        {"parent step", ta::Format::zip, with_server({ta::file("../x", "escaped")}), "leaves the target folder"},
        {"parent step inside a name", ta::Format::tar_gz, with_server({ta::file("lib/../../x", "escaped")}),
         "leaves the target folder"},
        {"absolute name", ta::Format::tar_gz, with_server({ta::file("/tmp/kestrune-escaped-x", "escaped")}),
         "has an absolute path"},
        {"link out by parent steps", ta::Format::tar_gz, with_server({ta::symlink("lib", "../../x")}),
         "links outside the target folder"},
        {"link to an absolute path", ta::Format::zip, with_server({ta::symlink("lib", "/etc")}),
         "links outside the target folder"},
        {"link that steps out only on disk", ta::Format::tar_gz,
         with_server({ta::symlink("here", "."), ta::symlink("up", "here/..")}), "links outside the target folder"},
        {"file written through a link", ta::Format::tar_gz,
         with_server({ta::symlink("here", "."), ta::file("here/x", "through")}), "would be written through a link"},
        {"hard link", ta::Format::tar_gz, with_server({ta::hardlink("copy", "llama-server")}), "is a hard link"},
        {"no server program", ta::Format::zip, {ta::file("llama-cli", "x", 0755)}, std::string(kEmbeddedWithoutServerText)},
        {"bad checksum", ta::Format::zip, with_server({ta::file("data.bin", "CORRUPT-ME-PLEASE")}), "CRC", true},
        {"not an archive", ta::Format::zip, {}, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(runtime());
        fs::create_directories(runtime());
        std::string bytes = c.entries.empty() ? std::string("this is not an archive") : ta::make(c.format, c.entries);
        if (c.corrupt) {
            const auto at = bytes.find("CORRUPT-ME-PLEASE");
            ASSERT_NE(at, std::string::npos);
            bytes[at] = 'X';
        }
        carry(std::move(bytes));
        test::LogCapture log;
        const json status = ok_value("local_model_runtime");
        EXPECT_EQ(status["status"], "missing");
        EXPECT_EQ(log.count("failed to unpack the embedded llama.cpp runtime; falling back to online install"), 1u);
        EXPECT_NE(log.text().find(c.error), std::string::npos) << log.text();
        EXPECT_TRUE(fs::is_empty(runtime()));
        EXPECT_EQ(outside_runtime(), (std::vector<std::string>{"local-models", "local-models/models",
                                                               "local-models/runtime"}));
        EXPECT_FALSE(fs::exists("/tmp/kestrune-escaped-x"));
    }
    carry(ta::make(ta::Format::tar_gz, release_entries(R"({"version":"b3"})")));
    EXPECT_EQ(ok_value("local_model_runtime")["version"], "b3");
}

// A failed unpack keeps what the runtime folder held; a sound one replaces it whole.
TEST_F(LocalRuntimeTest, AFailedUnpackKeepsTheFolderAsItWas) {
    fs::create_directories(runtime());
    put(runtime() / "llama-cli", "left from before");
    carry(ta::make(ta::Format::zip, {ta::file("llama-server", "x", 0755), ta::file("../x", "escaped")}));
    EXPECT_EQ(ok_value("local_model_runtime")["status"], "missing");
    EXPECT_EQ(text_of(runtime() / "llama-cli"), "left from before");
    EXPECT_FALSE(fs::exists(runtime() / "llama-server"));
    carry(ta::make(ta::Format::zip, release_entries(R"({"version":"b4"})")));
    EXPECT_EQ(ok_value("local_model_runtime")["version"], "b4");
    EXPECT_FALSE(fs::exists(runtime() / "llama-cli"));
}

TEST_F(LocalRuntimeTest, TheRuntimeProgressEventCarriesItsMembersInOrder) {
    auto listener = events.subscribe();
    emit_job_progress(JobEvents{events.emitter(), kRuntimeProgressEvent},
                      JobProgress{"rt-1", std::nullopt, "download", 10, 100, 10.0f, "running", std::nullopt});
    emit_job_progress(JobEvents{nullptr, kRuntimeProgressEvent},
                      JobProgress{"rt-2", std::nullopt, "download", 0, std::nullopt, 0.0f, "running", std::nullopt});
    std::vector<std::shared_ptr<const std::string>> got;
    ASSERT_EQ(listener->next(got, std::chrono::milliseconds(1000)), EventListener::Next::event);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0]->find(R"({"task_id":"rt-1","phase":"download","downloaded_bytes":10,"total_bytes":100,)"
                           R"("percentage":10.0,"status":"running","error":null})"),
              std::string::npos)
        << *got[0];
}

}  // namespace
}  // namespace kestrune::desktop
