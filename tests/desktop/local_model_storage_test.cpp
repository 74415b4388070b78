// The storage summary, the move of the local-model tree (with failures made by replacing one of
// its file operations: tests may run as root, so permissions cannot make them fail), the model
// logs and the deletion of installed models, over real folders in a temporary directory.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>

#include "core/result.hpp"
#include "desktop/commands/config.hpp"
#include "desktop/user_config.hpp"
#include "local_model_fixture.hpp"
#include "local_models/model_files.hpp"
#include "local_models/storage.hpp"
#include "local_models/tree.hpp"
#include "support/temp_store.hpp"
#include "tools/workspace_root.hpp"

namespace kestrune::desktop {
// The local-model services are used here by their own names.
using namespace local_models;
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

json record(const std::string& id, const std::string& quant, const fs::path& file) {
    return {{"model_id", id},
            {"quantization", quant},
            {"file_path", file.string()},
            {"file_size_bytes", 4},
            {"sha256", nullptr},
            {"installed_at_ms", 5},
            {"status", "verified"},
            {"parameters",
             {{"quantization", quant},
              {"context_tokens", 4096},
              {"kv_cache_type", "f16"},
              {"vision", false},
              {"mtp", false},
              {"chat_template", nullptr}}}};
}

// Names directly inside a folder.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        out.push_back(it->path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

class LocalModelStorageTest : public LocalModelFixture {
protected:
    LocalModelStorageTest() {
        state.paths.home_dir = dir.path() / "home";
        state.pool = store.shared_pool();
        register_config(dispatcher);
    }

    // A tree with a model file, its manifest record, a log, the activity list and the runtime.
    void plant_tree() {
        put(models() / "a.gguf", "AAAA");
        put(models() / "manifest.json", json::array({record("alpha", "Q4", models() / "a.gguf"),
                                                     record("beta", "Q8", dir.path() / "elsewhere.gguf")})
                                            .dump(2));
        put(root() / "logs" / "alpha.jsonl", R"({"at_ms":1,"level":"info","message":"m"})" "\n");
        put(root() / "activity.json", "[]");
        put(root() / "runtime" / "bin" / "llama-server", "#!");
    }

    core::Result<StorageInfo> move_to(const fs::path& destination, const StorageFileOps& ops = real_storage_file_ops()) {
        return move_model_storage(manager(), destination, [](const fs::path&) { return core::ok(); }, ops);
    }

    // The old tree still in place and in use.
    void expect_old_tree_kept() {
        EXPECT_EQ(manager().root(), root());
        EXPECT_EQ(text_of(models() / "a.gguf"), "AAAA");
        EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"local-models", "target-parent"}));
    }

    test::TempStore store;
};

TEST_F(LocalModelStorageTest, TheCommandsAreDeclaredAsTheCommandTableSays) {
    expect_declared_as_command_table({"local_model_storage", "local_model_migrate_storage", "local_model_logs",
                                      "local_model_can_delete", "local_model_delete"});
}

TEST_F(LocalModelStorageTest, TheSummaryCountsRegularFilesOnlyAndTheDriveFiguresAddUp) {
    put(models() / "a.gguf", std::string(1000, 'a'));
    put(models() / "sub" / "b.gguf", std::string(24, 'b'));
    put(dir.path() / "outside.bin", std::string(5000, 'x'));
    fs::create_symlink(dir.path() / "outside.bin", models() / "link.gguf");
    fs::create_directories(dir.path() / "outside-dir");
    put(dir.path() / "outside-dir" / "c.bin", std::string(7000, 'c'));
    fs::create_directory_symlink(dir.path() / "outside-dir", models() / "linked-dir");

    const auto reply = call("local_model_storage");
    ASSERT_TRUE(reply.ok) << reply.error;
    const auto info = json::parse(reply.value_json);
    // Reply members keep the record's order.
    EXPECT_TRUE(reply.value_json.starts_with(R"({"directory":)"));
    EXPECT_LT(reply.value_json.find("total_bytes"), reply.value_json.find("used_bytes"));
    EXPECT_LT(reply.value_json.find("free_bytes"), reply.value_json.find("model_bytes"));
    EXPECT_LT(reply.value_json.find("model_bytes"), reply.value_json.find("migration_allowed"));
    EXPECT_EQ(info["directory"], models().string());
    EXPECT_EQ(info["model_bytes"], 1024);
    ASSERT_TRUE(info["total_bytes"].is_number()) << info;
    EXPECT_EQ(info["total_bytes"].get<uint64_t>(), info["used_bytes"].get<uint64_t>() + info["free_bytes"].get<uint64_t>());
    EXPECT_EQ(info["migration_allowed"], true);

    fs::remove_all(models());
    const auto empty = ok_value("local_model_storage");
    EXPECT_EQ(empty["model_bytes"], 0);
    EXPECT_TRUE(empty["free_bytes"].is_number()) << empty;
}

TEST_F(LocalModelStorageTest, ARegisteredJobOrServerForbidsTheMoveAndItsCheckSaysSo) {
    plant_tree();
    const struct {
        const char* what;
        std::function<void(LocalModelManager&)> add;
        std::function<void(LocalModelManager&)> remove;
    } cases[] = {
        {"download", [](auto& m) { m.download_tasks.insert("alpha:Q4:1", core::CancellationToken()); },
         [](auto& m) { m.download_tasks.erase("alpha:Q4:1"); }},
        {"runtime install", [](auto& m) { m.runtime_tasks.insert("0190", core::CancellationToken()); },
         [](auto& m) { m.runtime_tasks.erase("0190"); }},
        {"server", [](auto& m) { m.state.server = RunningServer{EndpointInfo{.model_id = "alpha"}, nullptr}; },
         [](auto& m) { m.state.server.reset(); }},
    };
    const fs::path target = dir.path() / "target-parent" / "moved";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.add(manager());
        EXPECT_EQ(ok_value("local_model_storage")["migration_allowed"], false);
        EXPECT_EQ(error_of("local_model_migrate_storage", {{"destination", target.string()}}), kStorageBusyText);
        EXPECT_FALSE(fs::exists(target.parent_path()));
        c.remove(manager());
        EXPECT_EQ(ok_value("local_model_storage")["migration_allowed"], true);
    }
}

TEST_F(LocalModelStorageTest, AMoveCarriesTheTreeRewritesItsRecordsAndIsKeptForTheNextStart) {
    plant_tree();
    const fs::path target = dir.path() / "target-parent" / "deeper" / "moved";
    const auto moved = ok_value("local_model_migrate_storage", {{"destination", target.string()}});
    EXPECT_EQ(moved["directory"], (target / "models").string());
    EXPECT_EQ(moved["migration_allowed"], true);
    EXPECT_EQ(moved["model_bytes"].get<uint64_t>(), 4 + fs::file_size(target / "models" / "manifest.json"));
    EXPECT_EQ(manager().root(), target);
    EXPECT_FALSE(fs::exists(root()));
    // Neither a staging copy nor a backup is left.
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"home", "target-parent"}));
    EXPECT_EQ(names_in(target.parent_path()), (std::vector<std::string>{"moved"}));
    EXPECT_EQ(text_of(target / "runtime" / "bin" / "llama-server"), "#!");
    EXPECT_TRUE(fs::exists(target / "logs" / "alpha.jsonl"));

    const auto installed = ok_value("local_model_installed");
    ASSERT_EQ(installed.size(), 2u);
    EXPECT_EQ(installed[0]["file_path"], (target / "models" / "a.gguf").string());
    EXPECT_EQ(installed[0]["status"], "verified");
    // A record whose file lay outside the old tree keeps its path.
    EXPECT_EQ(installed[1]["file_path"], (dir.path() / "elsewhere.gguf").string());

    EXPECT_EQ(state.user_config_copy().storage.local_models_dir, std::optional<std::string>(target.string()));
    const auto written = json::parse(text_of(config_json_path(state.paths.home_dir)));
    EXPECT_EQ(written["storage"]["local_models_dir"], target.string());
    EXPECT_EQ(ok_value("get_user_config")["effective"]["local_models_dir"], target.string());
    EXPECT_EQ(ok_value("local_model_logs", {{"modelId", "alpha"}}).size(), 1u);
}

TEST_F(LocalModelStorageTest, AnExistingEmptyFolderIsReplacedAndARelativeDestinationIsMadeAbsolute) {
    plant_tree();
    const fs::path target = dir.path() / "target-parent" / "empty";
    fs::create_directories(target);
    ASSERT_TRUE(move_to(target)) << "empty folder";
    EXPECT_EQ(text_of(target / "models" / "a.gguf"), "AAAA");

    const fs::path cwd = fs::current_path();
    fs::current_path(dir.path());
    auto again = move_to("target-parent/relative");
    fs::current_path(cwd);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(manager().root(), dir.path() / "target-parent" / "relative");
    EXPECT_EQ(again->directory, (dir.path() / "target-parent" / "relative" / "models").string());
}

TEST_F(LocalModelStorageTest, DestinationsInsideTheTreeNonEmptyOrNotFoldersAreRefusedBeforeAnyCopy) {
    plant_tree();
    fs::create_directories(dir.path() / "target-parent" / "full");
    put(dir.path() / "target-parent" / "full" / "x", "x");
    put(dir.path() / "target-parent" / "file", "f");
    fs::create_directory_symlink(models(), dir.path() / "target-parent" / "into-models");
    const struct {
        fs::path destination;
        std::string error;
    } cases[] = {
        {root(), std::string(kDestinationInsideText)},
        {root() / "", std::string(kDestinationInsideText)},
        {models(), std::string(kDestinationInsideText)},
        {models() / "new", std::string(kDestinationInsideText)},
        {dir.path() / "target-parent" / ".." / "local-models" / "new", std::string(kDestinationInsideText)},
        {dir.path() / "target-parent" / "into-models" / "new", std::string(kDestinationInsideText)},
        {dir.path() / "target-parent" / "full", std::string(kDestinationNotEmptyText)},
        {dir.path() / "target-parent" / "file", std::string(tools::kStorageRefusalStart) +
                                                      (dir.path() / "target-parent" / "file").string() +
                                                      ": it is not a folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.destination.string());
        EXPECT_EQ(error_of("local_model_migrate_storage", {{"destination", c.destination.string()}}), c.error);
        expect_old_tree_kept();
        EXPECT_EQ(names_in(dir.path() / "target-parent"),
                  (std::vector<std::string>{"file", "full", "into-models"}));
        EXPECT_EQ(names_in(models()), (std::vector<std::string>{"a.gguf", "manifest.json"}));
    }
}

TEST_F(LocalModelStorageTest, StagingAndBackupAreNamedAfterTheDestinationOrModels) {
    plant_tree();
    fs::create_directories(dir.path() / "target-parent" / "empty");
    const struct {
        fs::path destination;
        std::string name;
    } cases[] = {
        {dir.path() / "target-parent" / "store", "store"},
        {dir.path() / "target-parent" / "empty" / "none" / "..", "models"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.destination.string());
        std::vector<std::pair<fs::path, fs::path>> renames;
        StorageFileOps ops = real_storage_file_ops();
        auto real_rename = ops.rename;
        ops.rename = [&](const fs::path& from, const fs::path& to) {
            renames.emplace_back(from, to);
            return real_rename(from, to);
        };
        const fs::path old_root = manager().root();
        ASSERT_TRUE(move_to(c.destination, ops));
        ASSERT_EQ(renames.size(), 2u);
        // The old tree goes to a backup beside itself, the staging copy beside the destination.
        const auto& [old_tree, backup] = renames[0];
        const auto& [staging, destination] = renames[1];
        EXPECT_EQ(old_tree, old_root);
        EXPECT_EQ(backup.parent_path(), old_root.parent_path());
        EXPECT_TRUE(backup.filename().string().starts_with("." + c.name + ".kestrune-backup-")) << backup;
        EXPECT_EQ(backup.filename().string().size(), 1 + c.name.size() + 17 + 36);
        EXPECT_EQ(staging.parent_path(), destination.parent_path());
        EXPECT_TRUE(staging.filename().string().starts_with("." + c.name + ".kestrune-staging-")) << staging;
        EXPECT_EQ(staging.filename().string().size(), 1 + c.name.size() + 18 + 36);
        EXPECT_EQ(destination, manager().root());
        EXPECT_EQ(text_of(destination / "models" / "a.gguf"), "AAAA");
    }
    EXPECT_EQ(manager().root(), dir.path() / "target-parent" / "empty");
}

TEST_F(LocalModelStorageTest, AFailedStepKeepsTheOldTreeInUseAndRemovesTheStagingCopy) {
    plant_tree();
    const fs::path target = dir.path() / "target-parent" / "moved";
    const StorageFileOps real = real_storage_file_ops();
    const auto fail = [](const char* text) { return core::Status(core::fail(std::string(text))); };
    std::vector<std::pair<std::string, StorageFileOps>> cases;
    {
        StorageFileOps ops = real;
        ops.copy = [&](const fs::path& from, const fs::path& to) {
            EXPECT_TRUE(real.copy(from, to));
            return fail("copy failed");
        };
        cases.emplace_back("copy failed", ops);
    }
    {
        StorageFileOps ops = real;
        ops.rename = [&](const fs::path& from, const fs::path& to) {
            return from == root() ? fail("backup rename failed") : real.rename(from, to);
        };
        cases.emplace_back("backup rename failed", ops);
    }
    {
        StorageFileOps ops = real;
        ops.rename = [&](const fs::path& from, const fs::path& to) {
            return to == target ? fail("staging rename failed") : real.rename(from, to);
        };
        cases.emplace_back("staging rename failed", ops);
    }
    for (const auto& [text, ops] : cases) {
        SCOPED_TRACE(text);
        auto moved = move_to(target, ops);
        ASSERT_FALSE(moved);
        EXPECT_EQ(moved.error().message(), text);
        expect_old_tree_kept();
        EXPECT_TRUE(names_in(dir.path() / "target-parent").empty());
        EXPECT_EQ(json::parse(text_of(models() / "manifest.json"))[0]["file_path"], (models() / "a.gguf").string());
        EXPECT_TRUE(storage_move_allowed(manager()));
    }
}

TEST_F(LocalModelStorageTest, AFailedBackupRemovalIsReportedWhileTheNewFolderIsInUse) {
    plant_tree();
    const fs::path target = dir.path() / "target-parent" / "moved";
    StorageFileOps ops = real_storage_file_ops();
    ops.remove_all = [](const fs::path&) { return core::Status(core::fail(std::string("Device or resource busy"))); };
    auto moved = move_to(target, ops);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().message(), "model storage moved, but old backup cleanup failed: Device or resource busy");
    EXPECT_EQ(ok_value("local_model_storage")["directory"], (target / "models").string());
    // The backup stays beside where the old tree was.
    const auto left = names_in(dir.path());
    ASSERT_EQ(left.size(), 2u);
    EXPECT_TRUE(left[0].starts_with(".moved.kestrune-backup-")) << left[0];
}

TEST_F(LocalModelStorageTest, WhileTheTreeMovesEveryWriterUnderItIsRefused) {
    plant_tree();
    const fs::path target = dir.path() / "target-parent" / "moved";
    const json params = {{"quantization", "Q4"},
                         {"context_tokens", 4096},
                         {"kv_cache_type", "f16"},
                         {"vision", false},
                         {"mtp", false},
                         {"chat_template", nullptr}};
    const std::vector<std::pair<std::string, json>> writers = {
        {"local_model_download", {{"modelId", "tiny-mistral"}, {"quantization", "Q2_K"}}},
        {"local_model_install_runtime", {{"force", true}}},
        {"local_model_start", {{"modelId", "alpha"}}},
        {"local_model_delete", {{"modelId", "alpha"}}},
        {"local_model_set_parameters", {{"modelId", "alpha"}, {"parameters", params}}},
        {"local_model_migrate_storage", {{"destination", (dir.path() / "other").string()}}},
    };
    StorageFileOps ops = real_storage_file_ops();
    auto real_copy = ops.copy;
    ops.copy = [&](const fs::path& from, const fs::path& to) {
        EXPECT_FALSE(ok_value("local_model_storage")["migration_allowed"]);
        for (const auto& [name, args] : writers) EXPECT_EQ(error_of(name, args), kStorageMovingText) << name;
        return real_copy(from, to);
    };
    ASSERT_TRUE(move_to(target, ops));
    EXPECT_TRUE(ok_value("local_model_storage")["migration_allowed"]);
    EXPECT_EQ(ok_value("local_model_installed").size(), 2u);
    EXPECT_FALSE(fs::exists(target / "models" / "parameters.json"));
}

class LocalModelLogsTest : public LocalModelStorageTest {};

TEST_F(LocalModelLogsTest, LogsReadEveryWellFormedLineInFileOrder) {
    EXPECT_EQ(ok_value("local_model_logs", {{"modelId", "never-ran"}}), json::array());
    put(root() / "logs" / "m.jsonl", "{\"at_ms\":1,\"level\":\"info\",\"message\":\"one\"}\r\n"
                                     "\n"
                                     "{\"at_ms\":2,\"level\":\"info\"\n"
                                     "{\"at_ms\":3,\"level\":\"error\",\"message\":\"two\\nlines\"}\n"
                                     "{\"at_ms\":\"4\",\"level\":\"info\",\"message\":\"typed\"}\n"
                                     "{\"at_ms\":5,\"level\":\"info\",\"message\":\"last\"}");
    const auto reply = call("local_model_logs", {{"modelId", "m"}});
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(reply.value_json, R"([{"at_ms":1,"level":"info","message":"one"},)"
                                R"({"at_ms":3,"level":"error","message":"two\nlines"},)"
                                R"({"at_ms":5,"level":"info","message":"last"}])");
}

TEST_F(LocalModelLogsTest, AModelIdThatIsNoPlainFileNameReadsNothing) {
    put(dir.path() / "x.jsonl", R"({"at_ms":1,"level":"info","message":"secret"})" "\n");
    put(root() / "logs.jsonl", R"({"at_ms":1,"level":"info","message":"outside"})" "\n");
    for (const std::string& id : std::vector<std::string>{"", ".", "..", "../../x", "../logs", "a/b", std::string("a\0b", 3)}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(error_of("local_model_logs", {{"modelId", id}}), kInvalidModelIdText);
    }
    put(root() / "logs" / "bad.jsonl", "\xff\xfe\n");
    EXPECT_EQ(error_of("local_model_logs", {{"modelId", "bad"}}), "stream did not contain valid UTF-8");
}

class LocalModelDeleteTest : public LocalModelStorageTest {
protected:
    void plant_two_quantizations() {
        put(models() / "q4.gguf", "4444");
        put(models() / "q8.gguf", "8888");
        put(models() / "other.gguf", "oooo");
        put(models() / "manifest.json", json::array({record("m", "Q4", models() / "q4.gguf"),
                                                     record("other", "Q4", models() / "other.gguf"),
                                                     record("m", "Q8", models() / "q8.gguf")})
                                            .dump(2));
    }
    std::vector<std::string> listed() {
        std::vector<std::string> out;
        for (const auto& m : json::parse(text_of(models() / "manifest.json")))
            out.push_back(m["model_id"].get<std::string>() + "/" + m["quantization"].get<std::string>());
        return out;
    }
};

TEST_F(LocalModelDeleteTest, ABusyModelCannotGoAndNothingChanges) {
    plant_two_quantizations();
    const std::string before = text_of(models() / "manifest.json");
    const struct {
        const char* what;
        std::function<void()> add;
        std::function<void()> remove;
    } cases[] = {
        {"served", [&] { manager().state.server = RunningServer{EndpointInfo{.model_id = "m"}, nullptr}; },
         [&] { manager().state.server.reset(); }},
        {"downloading", [&] { manager().download_tasks.insert("m:Q2_K:0190", core::CancellationToken()); },
         [&] { manager().download_tasks.erase("m:Q2_K:0190"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.add();
        EXPECT_EQ(ok_value("local_model_can_delete", {{"modelId", "m"}}), false);
        EXPECT_EQ(ok_value("local_model_can_delete", {{"modelId", "other"}}), true);
        EXPECT_EQ(error_of("local_model_delete", {{"modelId", "m"}}), kModelBusyText);
        EXPECT_EQ(text_of(models() / "manifest.json"), before);
        EXPECT_TRUE(fs::exists(models() / "q4.gguf"));
        c.remove();
        EXPECT_EQ(ok_value("local_model_can_delete", {{"modelId", "m"}}), true);
    }
    // Only the id followed by ":" counts: a download of "m2" does not make "m" busy.
    manager().download_tasks.insert("m2:Q4:0190", core::CancellationToken());
    EXPECT_EQ(ok_value("local_model_can_delete", {{"modelId", "m"}}), true);
    EXPECT_EQ(ok_value("local_model_can_delete", {{"modelId", "never-installed"}}), true);
}

TEST_F(LocalModelDeleteTest, EachDeletionTakesTheFirstRecordOfTheModelAndItsFileOnly) {
    plant_two_quantizations();
    put(root() / "logs" / "m.jsonl", "{}\n");
    put(models() / "q2.gguf.part", "pp");
    put(models() / "parameters.json", R"({"m":{"quantization":"Q8","context_tokens":1,"kv_cache_type":"f16","vision":false,"mtp":false}})");
    EXPECT_EQ(ok_value("local_model_delete", {{"modelId", "m"}}), json(nullptr));
    EXPECT_EQ(listed(), (std::vector<std::string>{"other/Q4", "m/Q8"}));
    EXPECT_FALSE(fs::exists(models() / "q4.gguf"));
    EXPECT_TRUE(fs::exists(models() / "q8.gguf"));

    fs::remove(models() / "q8.gguf");  // removed by hand: the record goes all the same
    EXPECT_EQ(ok_value("local_model_delete", {{"modelId", "m"}}), json(nullptr));
    EXPECT_EQ(listed(), (std::vector<std::string>{"other/Q4"}));
    EXPECT_EQ(text_of(models() / "other.gguf"), "oooo");
    EXPECT_TRUE(fs::exists(root() / "logs" / "m.jsonl"));
    EXPECT_TRUE(fs::exists(models() / "q2.gguf.part"));
    EXPECT_TRUE(fs::exists(models() / "parameters.json"));
}

TEST_F(LocalModelDeleteTest, AModelThatIsNotInstalledAnswersNullAndNothingIsWritten) {
    EXPECT_EQ(ok_value("local_model_delete", {{"modelId", "ghost"}}), json(nullptr));
    EXPECT_FALSE(fs::exists(models() / "manifest.json"));
    plant_two_quantizations();
    const auto before = fs::last_write_time(models() / "manifest.json");
    const std::string text = text_of(models() / "manifest.json");
    EXPECT_EQ(ok_value("local_model_delete", {{"modelId", "ghost"}}), json(nullptr));
    EXPECT_EQ(text_of(models() / "manifest.json"), text);
    EXPECT_EQ(fs::last_write_time(models() / "manifest.json"), before);
    put(models() / "manifest.json", "[{\"model_id\":1}]");
    EXPECT_FALSE(error_of("local_model_delete", {{"modelId", "m"}}).empty());
    EXPECT_EQ(text_of(models() / "manifest.json"), "[{\"model_id\":1}]");
}

}  // namespace
}  // namespace kestrune::desktop
