// The local-model records as their files hold them (member order, pretty and compact forms, null
// for absent values, strict reading), the atomic JSON write, and the tree listing and copy.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "core/record_impl.hpp"
#include "local_models/records.hpp"
#include "local_models/tree.hpp"
#include "support/temp_dir.hpp"

namespace kestrune::local_models {
namespace {

namespace fs = std::filesystem;

using kestrune::test::read_file;

using kestrune::test::write_file;

ModelParameters q4() {
    return ModelParameters{"Q4_K_M", 8192, "f16", false, false, std::nullopt};
}

TEST(LocalModelRecords, EachRecordIsWrittenInItsMemberOrderWithAbsentValuesAsNull) {
    InstalledModel model{"phi-4", "Q4_K_M", "/m/phi.gguf", 42, std::nullopt, 7, InstalledModelStatus::corrupt, q4()};
    LocalModelActivity activity{"download", "phi-4:Q4_K_M:1", "phi-4",      "download", 10, 100,
                                12.5f,      "running",        std::nullopt, 1,          2,  false};
    EndpointInfo endpoint{"phi-4",      "http://127.0.0.1:8080/v1", 8080, std::nullopt, 5, "running", 4096,
                          std::nullopt, {"--port", "8080"}};
    struct Case {
        std::string encoded;
        std::string expected;
    };
    const Case cases[] = {
        {core::json::to_text(q4()),
         R"({"quantization":"Q4_K_M","context_tokens":8192,"kv_cache_type":"f16","vision":false,"mtp":false,"chat_template":null})"},
        {core::json::to_text(model),
         R"({"model_id":"phi-4","quantization":"Q4_K_M","file_path":"/m/phi.gguf","file_size_bytes":42,"sha256":null,)"
         R"("installed_at_ms":7,"status":"corrupt","parameters":{"quantization":"Q4_K_M","context_tokens":8192,)"
         R"("kv_cache_type":"f16","vision":false,"mtp":false,"chat_template":null}})"},
        {core::json::to_text(RuntimeManifest{"b5000", "/r/llama-server", 3}),
         R"({"version":"b5000","executable":"/r/llama-server","installed_at_ms":3,"executable_sha256":null})"},
        {core::json::to_text(activity),
         R"({"kind":"download","task_id":"phi-4:Q4_K_M:1","model_id":"phi-4","phase":"download",)"
         R"("downloaded_bytes":10,"total_bytes":100,"percentage":12.5,"status":"running","error":null,)"
         R"("started_at_ms":1,"updated_at_ms":2,"resumable":false})"},
        {core::json::to_text(endpoint),
         R"({"model_id":"phi-4","url":"http://127.0.0.1:8080/v1","port":8080,"pid":null,"started_at_ms":5,)"
         R"("status":"running","context_tokens":4096,"chat_model_id":null,"launch_args":["--port","8080"]})"},
        // A log line stays one line, whatever the message holds.
        {model_log_line(ModelLogEntry{9, "error", "line one\nline two"}),
         "{\"at_ms\":9,\"level\":\"error\",\"message\":\"line one\\nline two\"}\n"},
        {pretty_json(std::vector<InstalledModel>{}), "[]"},
        {pretty_json(StoredParameters{}), "{}"},
        {pretty_json(RuntimeManifest{"v", "e", 1}),
         "{\n  \"version\": \"v\",\n  \"executable\": \"e\",\n  \"installed_at_ms\": 1,\n  \"executable_sha256\": "
         "null\n}"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.encoded, c.expected);
}

TEST(LocalModelRecords, ReadingIsStrictButIgnoresMembersItDoesNotKnow) {
    const std::string params =
        R"("quantization":"Q4_K_M","context_tokens":8192,"kv_cache_type":"f16","vision":true,"mtp":false)";
    // Unknown members are ignored; a missing or null template reads as absent.
    auto read = core::json::from_text<ModelParameters>("{" + params + R"(,"extra":[1,2]})");
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_TRUE(read->vision);
    EXPECT_EQ(read->chat_template, std::nullopt);
    EXPECT_EQ(core::json::from_text<ModelParameters>("{" + params + R"(,"chat_template":"chatml"})")->chat_template,
              "chatml");

    const std::string model_head =
        R"({"model_id":"m","quantization":"q","file_path":"/f","file_size_bytes":1,"installed_at_ms":2,)";
    const std::string good_params = R"("parameters":{)" + params + "}";
    struct Case {
        const char* why;
        std::string text;
        std::string error;  // empty: reads
    };
    const Case cases[] = {
        {"reads", "[" + model_head + R"("status":"missing",)" + good_params + "}]", ""},
        {"status outside its three words", "[" + model_head + R"("status":"ready",)" + good_params + "}]",
         "unknown variant `ready`, expected one of `verified`, `missing`, `corrupt`"},
        {"required member missing",
         "[" + model_head +
             R"("status":"missing","parameters":{"quantization":"q","context_tokens":1,)"
             R"("kv_cache_type":"f16","vision":false}}])",
         "missing field `mtp`"},
        {"member given twice", "[" + model_head + R"("status":"missing","status":"missing",)" + good_params + "}]",
         "duplicate field `status`"},
        {"negative size",
         R"([{"model_id":"m","quantization":"q","file_path":"/f","file_size_bytes":-1,"installed_at_ms":2,)"
         R"("status":"missing",)" +
             good_params + "}]",
         "invalid value: integer `-1`, expected u64"},
        {"wrong type", "[" + model_head + R"("status":"missing","sha256":5,)" + good_params + "}]",
         "invalid type: integer `5`, expected a string"},
        {"context beyond 32 bits",
         "[" + model_head +
             R"("status":"missing","parameters":{"quantization":"q","context_tokens":4294967296,)"
             R"("kv_cache_type":"f16","vision":false,"mtp":false}}])",
         "invalid value: integer `4294967296`, expected u32"},
        {"byte-order mark", "\xEF\xBB\xBF[]", "expected value"},
    };
    for (const auto& c : cases) {
        auto decoded = core::json::from_text<std::vector<InstalledModel>>(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(decoded) << c.why << ": " << decoded.error().message();
        } else {
            ASSERT_FALSE(decoded) << c.why;
            EXPECT_NE(decoded.error().message().find(c.error), std::string::npos)
                << c.why << ": " << decoded.error().message();
        }
    }

    // Free-text members of an activity and an endpoint take any text; an endpoint needs its
    // launch arguments but not its pid and chat model.
    auto activity = core::json::from_text<LocalModelActivity>(
        R"({"kind":"other","task_id":"t","phase":"odd","downloaded_bytes":0,"status":"weird",)"
        R"("started_at_ms":0,"updated_at_ms":0,"resumable":false})");
    ASSERT_TRUE(activity) << activity.error().message();
    EXPECT_EQ(activity->status, "weird");
    // A record kept before failures were has none; one with a failure reads it back as written.
    EXPECT_EQ(activity->failure, std::nullopt);
    LocalModelActivity failed = *activity;
    failed.error = "download cancelled; partial file retained for resume";
    failed.failure = core::failure<core::FailureCode::download_cancelled>();
    const std::string failed_text = core::json::to_text(failed);
    EXPECT_NE(failed_text.find(R"("error":"download cancelled; partial file retained for resume",)"
                               R"("failure":{"code":"download_cancelled","values":{}},)"),
              std::string::npos)
        << failed_text;
    EXPECT_EQ(core::json::from_text<LocalModelActivity>(failed_text)->failure, failed.failure);
    const std::string endpoint =
        R"({"model_id":"m","url":"u","port":1,"started_at_ms":1,"status":"starting","context_tokens":1)";
    auto without_optional = core::json::from_text<EndpointInfo>(endpoint + R"(,"launch_args":[]})");
    ASSERT_TRUE(without_optional) << without_optional.error().message();
    EXPECT_EQ(without_optional->pid, std::nullopt);
    EXPECT_EQ(without_optional->chat_model_id, std::nullopt);
    EXPECT_FALSE(core::json::from_text<EndpointInfo>(endpoint + "}"));
    EXPECT_FALSE(core::json::from_text<EndpointInfo>(R"({"model_id":"m","url":"u","port":65536,"started_at_ms":1,)"
                                                     R"("status":"s","context_tokens":1,"launch_args":[]})"));
    EXPECT_EQ(core::json::from_text<BundledRuntimeManifest>(R"({"version":"b1","asset":"x"})")->version, "b1");
}

TEST(LocalModelTree, TheAtomicWriteGoesThroughItsTmpSiblingAndAFailedRenameKeepsTheOldFile) {
    test::TempDir dir("kestrune-tree");
    const fs::path manifest = manifest_path(dir.path());
    fs::create_directories(manifest.parent_path());
    ASSERT_TRUE(write_json_atomic(manifest, std::vector<InstalledModel>{}));
    EXPECT_EQ(read_file(manifest), "[]");
    EXPECT_FALSE(fs::exists(dir.path() / "models" / "manifest.json.tmp"));
    struct stat st {};
    ASSERT_EQ(::stat(manifest.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A folder in the target's place makes the rename fail: the temporary file stays beside it.
    const fs::path activity = activity_path(dir.path());
    write_file(activity / "keep", "x");
    EXPECT_FALSE(write_json_atomic(activity, std::vector<LocalModelActivity>{}));
    EXPECT_EQ(read_file(dir.path() / "activity.json.tmp"), "[]");
    EXPECT_EQ(read_file(activity / "keep"), "x");

    // A failed write of the temporary file leaves the target as it was.
    write_file(dir.path() / "models" / "parameters.json", "{}");
    fs::create_directories(dir.path() / "models" / "parameters.json.tmp");
    EXPECT_FALSE(write_json_atomic(parameters_path(dir.path()), StoredParameters{{"m", q4()}}));
    EXPECT_EQ(read_file(dir.path() / "models" / "parameters.json"), "{}");
}

TEST(LocalModelTree, ListingPutsEachFolderBeforeItsContentAndNeverEntersALink) {
    test::TempDir dir("kestrune-tree");
    EXPECT_TRUE(list_tree(dir.path() / "absent").empty());
    const fs::path top = dir.path() / "top";
    write_file(top / "sub" / "file.bin", "1");
    write_file(dir.path() / "outside" / "secret", "s");
    fs::create_directory_symlink(top, top / "sub" / "loop");
    fs::create_directory_symlink(dir.path() / "outside", top / "out");
    const auto listed = list_tree(top);
    auto at = [&](const fs::path& p) { return std::find(listed.begin(), listed.end(), p) - listed.begin(); };
    EXPECT_EQ(listed.size(), 4u);
    EXPECT_LT(at(top / "sub"), at(top / "sub" / "file.bin"));
    EXPECT_LT(at(top / "sub" / "loop"), static_cast<long>(listed.size()));
    EXPECT_LT(at(top / "out"), static_cast<long>(listed.size()));
    EXPECT_EQ(at(top / "out" / "secret"), static_cast<long>(listed.size()));
}

TEST(LocalModelTree, CopyKeepsModesRemakesInsideLinksAndSkipsLinksThatLeaveTheTree) {
    test::TempDir dir("kestrune-tree");
    const fs::path src = dir.path() / "runtime";
    write_file(src / "llama-server", "#!/bin/sh\n");
    fs::permissions(src / "llama-server", fs::perms(0755));
    write_file(src / "lib" / "libggml.so.1", "lib");
    fs::create_symlink("libggml.so.1", src / "lib" / "libggml.so");
    fs::create_symlink(src / "lib" / "libggml.so.1", src / "absolute-inside.so");
    write_file(dir.path() / "secret", "s");
    fs::create_symlink("../secret", src / "escape");
    fs::create_symlink(dir.path() / "secret", src / "absolute-escape");
    fs::create_directory_symlink(src, src / "lib" / "loop");
    const fs::path dst = dir.path() / "copy";
    write_file(dst / "llama-server", "old");

    ASSERT_TRUE(copy_tree(src, dst));
    EXPECT_EQ(read_file(dst / "llama-server"), "#!/bin/sh\n");
    EXPECT_EQ(fs::status(dst / "llama-server").permissions() & fs::perms::all, fs::perms(0755));
    EXPECT_EQ(read_file(dst / "lib" / "libggml.so.1"), "lib");
    ASSERT_TRUE(fs::is_symlink(dst / "lib" / "libggml.so"));
    EXPECT_EQ(fs::read_symlink(dst / "lib" / "libggml.so"), "libggml.so.1");
    ASSERT_TRUE(fs::is_symlink(dst / "absolute-inside.so"));
    EXPECT_EQ(fs::read_symlink(dst / "absolute-inside.so"), "lib/libggml.so.1");
    EXPECT_EQ(read_file(dst / "absolute-inside.so"), "lib");
    EXPECT_FALSE(fs::exists(fs::symlink_status(dst / "escape")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dst / "absolute-escape")));
    // The loop is a link back to the top of the tree: made again as a link, not followed.
    EXPECT_TRUE(fs::is_symlink(dst / "lib" / "loop"));

    // A source that cannot be listed fails with the system's text.
    auto missing = copy_tree(dir.path() / "absent", dir.path() / "copy2");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace kestrune::local_models
