// config.json: reading by the format's rules, the template, the written form and its atomic
// replacement, storage-path validation and the patch rules of update_user_config, on real files in
// temporary folders.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "desktop/user_config.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using kestrune::desktop::UserConfig;
namespace desk = kestrune::desktop;

class ConfigLogCapture {
public:
    ConfigLogCapture() {
        kestrune::core::log::install_capture(kestrune::core::log::Options{std::string("warn"), false}, &lines_);
    }
    ~ConfigLogCapture() { kestrune::core::log::uninstall(); }
    const std::string& text() const { return lines_; }

private:
    std::string lines_;
};

using kestrune::test::read_file;

void config_file_write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

TEST(UserConfig, FirstLoadWritesTheTemplateInMemberOrder) {
    kestrune::test::TempDir home("kestrune-config");
    ConfigLogCapture log;
    UserConfig config = desk::load_user_config(home.path());
    const auto path = home.path() / ".Kestrune" / "config.json";
    ASSERT_TRUE(fs::is_regular_file(path));
    // The template explains itself in English, the language of every native text.
    for (const unsigned char c : desk::kUserConfigComment) EXPECT_LT(c, 0x80) << desk::kUserConfigComment;
    EXPECT_NE(desk::kUserConfigComment.find("defaults.workspace_fallback: home|none"), std::string_view::npos);
    const std::string expected =
        std::string("{\n") + "  \"version\": 1,\n" + "  \"storage\": {\n" + "    \"data_root\": null,\n" +
        "    \"artifacts_dir\": null,\n" + "    \"local_models_dir\": null\n" + "  },\n" + "  \"defaults\": {\n" +
        "    \"permission_mode\": \"ask\",\n" + "    \"workspace_fallback\": \"home\"\n" + "  },\n" +
        "  \"_comment\": \"" + std::string(desk::kUserConfigComment) + "\"\n" + "}\n";
    EXPECT_EQ(read_file(path), expected);
    EXPECT_FALSE(fs::exists(home.path() / ".Kestrune" / "config.json.tmp"));
    EXPECT_EQ(config.extra.count("_comment"), 1u);
    EXPECT_EQ(config.defaults.permission_mode, "ask");
    EXPECT_TRUE(log.text().empty()) << log.text();
    // A second load reads the file it wrote and gets the same configuration.
    EXPECT_EQ(desk::load_user_config(home.path()), config);
}

TEST(UserConfig, ParsesByTheFormatRules) {
    struct Case {
        std::string text;
        bool valid;
        uint32_t version = 1;
        std::optional<std::string> data_root = std::nullopt;
        std::string permission_mode = "ask";
        std::size_t extra = 0;
    };
    const std::vector<Case> cases = {
        {R"({})", true},
        {R"({"version": 3})", true, 3},
        {R"({"version": 4294967295})", true, 4294967295u},
        {R"({"version": 4294967296})", false},
        {R"({"version": -1})", false},
        {R"({"version": 1.5})", false},
        {R"({"version": "1"})", false},
        {R"({"storage": null})", false},
        {R"({"storage": {"data_root": 5}})", false},
        {R"({"storage": {"data_root": "/srv/k", "other": 1}})", true, 1, "/srv/k"},
        {R"({"defaults": null})", false},
        {R"({"defaults": {"permission_mode": 1}})", false},
        {R"({"defaults": {"permission_mode": "PLAN"}})", true, 1, std::nullopt, "PLAN"},
        {R"({"version": 1, "version": 2})", false},
        {R"({"zeta": {"b": 1, "a": [1]}, "alpha": true})", true, 1, std::nullopt, "ask", 2},
        {"\xEF\xBB\xBF{}", false},
        {R"([])", false},
        {R"({"version": 1,)", false},
    };
    for (const auto& c : cases) {
        auto parsed = desk::parse_user_config(c.text);
        ASSERT_EQ(parsed.has_value(), c.valid) << c.text << " -> " << (parsed ? "ok" : parsed.error().message());
        if (!parsed) {
            EXPECT_FALSE(parsed.error().message().empty());
            continue;
        }
        EXPECT_EQ(parsed->version, c.version) << c.text;
        EXPECT_EQ(parsed->storage.data_root, c.data_root) << c.text;
        EXPECT_EQ(parsed->defaults.permission_mode, c.permission_mode) << c.text;
        EXPECT_EQ(parsed->extra.size(), c.extra) << c.text;
    }
}

TEST(UserConfig, BadFilesFallBackToDefaultsAndStayUntouched) {
    struct Case {
        std::string text;
        std::string warning;
        std::string permission_mode;
        std::string workspace_fallback;
    };
    const std::vector<Case> cases = {
        {"not json at all", std::string(desk::kConfigInvalidLog), "ask", "home"},
        {"{\"defaults\": {\"permission_mode\": \"Ask\"}}",
         "invalid defaults.permission_mode in config.json; falling back to \"ask\" value=Ask", "ask", "home"},
        {"{\"defaults\": {\"permission_mode\": \"plan\", \"workspace_fallback\": \"HOME\"}}",
         "invalid defaults.workspace_fallback in config.json", "plan", "home"},
        {"{\"version\": 2, \"note\": \"\xff\"}", std::string(desk::kConfigReadFailedLog), "ask", "home"},
    };
    for (const auto& c : cases) {
        kestrune::test::TempDir home("kestrune-config");
        const auto path = home.path() / ".Kestrune" / "config.json";
        config_file_write(path, c.text);
        ConfigLogCapture log;
        UserConfig config = desk::load_user_config(home.path());
        EXPECT_NE(log.text().find(c.warning), std::string::npos) << c.text << "\n" << log.text();
        EXPECT_EQ(config.defaults.permission_mode, c.permission_mode) << c.text;
        EXPECT_EQ(config.defaults.workspace_fallback, c.workspace_fallback) << c.text;
        EXPECT_EQ(read_file(path), c.text) << "the file must keep its bytes";
    }
}

TEST(UserConfig, ValidatesStoragePaths) {
    struct Case {
        std::string input;
        std::string expected;  // the path, or the error text
        bool ok;
    };
    const std::vector<Case> cases = {
        {"/srv/data", "/srv/data", true},
        {"  /srv/data\t", "/srv/data", true},
        {"\u3000/srv/x\u00a0", "/srv/x", true},
        {"", "path must not be empty", false},
        {" \u2003 ", "path must not be empty", false},
        {"models", "path must be absolute, got relative path: models", false},
        {" ./x ", "path must be absolute, got relative path: ./x", false},
    };
    for (const auto& c : cases) {
        auto got = desk::validate_storage_path(c.input);
        ASSERT_EQ(got.has_value(), c.ok) << c.input;
        EXPECT_EQ(got ? *got : got.error().message(), c.expected);
    }
    ConfigLogCapture log;
    EXPECT_FALSE(desk::storage_override_from_config(std::string("   "), "storage.data_root"));
    EXPECT_TRUE(log.text().empty()) << "a blank path is unset without a warning";
    EXPECT_FALSE(desk::storage_override_from_config(std::string("rel/dir"), "storage.artifacts_dir"));
    EXPECT_NE(log.text().find("invalid storage path override in config.json; ignoring it"), std::string::npos);
    EXPECT_NE(log.text().find("storage.artifacts_dir"), std::string::npos);
    EXPECT_EQ(desk::storage_override_from_config(std::string(" /abs "), "storage.data_root"), fs::path("/abs"));
}

TEST(UserConfig, AppliesPatchesOrRejectsThemWhole) {
    UserConfig base;
    base.version = 3;
    base.storage.artifacts_dir = "/old/artifacts";
    base.extra["keep"] = "{\"z\":1,\"a\":2}";
    struct Case {
        std::string patch;
        std::string error;  // empty: accepted
    };
    const std::vector<Case> cases = {
        {"[]", "patch must be a JSON object"},
        {R"({"storage": null})", "storage must be a JSON object"},
        {R"({"storage": {"data_root": "   "}})", "storage.data_root: path must not be empty"},
        {R"({"storage": {"artifacts_dir": "models"}})",
         "storage.artifacts_dir: path must be absolute, got relative path: models"},
        {R"({"storage": {"artifacts_dir": 5}})", "storage.artifacts_dir must be null or an absolute path string"},
        {R"({"defaults": []})", "defaults must be a JSON object"},
        {R"({"defaults": {"permission_mode": 1}})", "defaults.permission_mode must be a string"},
        {R"({"defaults": {"permission_mode": "never"}})",
         "defaults.permission_mode must be one of ask|auto_accept|plan|auto|bypass, got: never"},
        {R"({"defaults": {"permission_mode": "plan", "workspace_fallback": "Home"}})",
         "defaults.workspace_fallback must be one of home|none, got: Home"},
        {R"({"defaults": {"workspace_fallback": false}})", "defaults.workspace_fallback must be a string"},
        {R"({"storage": {"data_root": " /new/root ", "artifacts_dir": null}, "version": 9, "_comment": "x"})", ""},
        {R"({"defaults": {"permission_mode": "bypass", "workspace_fallback": "none", "other": 1}})", ""},
        {R"({})", ""},
    };
    for (const auto& c : cases) {
        auto patch = nlohmann::json::parse(c.patch);
        auto next = desk::apply_user_config_patch(base, patch);
        if (!c.error.empty()) {
            ASSERT_FALSE(next.has_value()) << c.patch;
            EXPECT_EQ(next.error().message(), c.error);
            continue;
        }
        ASSERT_TRUE(next.has_value()) << c.patch << ": " << next.error().message();
        EXPECT_EQ(next->version, 3u) << "version is carried over";
        EXPECT_EQ(next->extra, base.extra) << "kept members are carried over, patch extras ignored";
        if (patch.contains("storage")) {
            EXPECT_EQ(next->storage.data_root, std::optional<std::string>("/new/root"));
            EXPECT_FALSE(next->storage.artifacts_dir.has_value());
        }
        if (patch.contains("defaults")) {
            EXPECT_EQ(next->defaults.permission_mode, "bypass");
            EXPECT_EQ(next->defaults.workspace_fallback, "none");
        }
        if (patch.empty()) {
            EXPECT_EQ(*next, base);
        }
    }
}

TEST(UserConfig, WritesExtrasSortedAndReplacesAtomically) {
    kestrune::test::TempDir home("kestrune-config");
    const auto path = home.path() / ".Kestrune" / "config.json";
    config_file_write(path, R"({"zeta": {"b": [], "a": {}}, "alpha": 1, "version": 7})");
    auto parsed = desk::parse_user_config(read_file(path));
    ASSERT_TRUE(parsed.has_value());
    ASSERT_TRUE(desk::write_user_config(home.path(), *parsed).has_value());
    const std::string written = read_file(path);
    EXPECT_EQ(written,
              "{\n  \"version\": 7,\n  \"storage\": {\n    \"data_root\": null,\n    \"artifacts_dir\": null,\n"
              "    \"local_models_dir\": null\n  },\n  \"defaults\": {\n    \"permission_mode\": \"ask\",\n"
              "    \"workspace_fallback\": \"home\"\n  },\n  \"alpha\": 1,\n  \"zeta\": {\n    \"a\": {},\n"
              "    \"b\": []\n  }\n}\n");

    // The temporary file cannot be created: the old file stays as it was.
    fs::create_directories(home.path() / ".Kestrune" / "config.json.tmp");
    UserConfig other;
    other.version = 99;
    EXPECT_FALSE(desk::write_user_config(home.path(), other).has_value());
    EXPECT_EQ(read_file(path), written);
    fs::remove_all(home.path() / ".Kestrune" / "config.json.tmp");

    // The rename fails (the target is a non-empty folder): no temporary file is left behind.
    kestrune::test::TempDir home2("kestrune-config");
    fs::create_directories(home2.path() / ".Kestrune" / "config.json" / "inside");
    EXPECT_FALSE(desk::write_user_config(home2.path(), other).has_value());
    EXPECT_FALSE(fs::exists(home2.path() / ".Kestrune" / "config.json.tmp"));
}

}  // namespace
