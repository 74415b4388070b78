// The enabled skills brought into a turn, on a real store and real skill folders: the user file
// first, the discovered fallback only with a workspace root, the merged allowed tools, and ids
// that must not reach outside the user skills folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "agent/skill_prompt.hpp"
#include "db/pool.hpp"
#include "db/repository/skill.hpp"
#include "support/log_capture.hpp"
#include "support/source_tree.hpp"
#include "support/temp_dir.hpp"
#include "support/temp_store.hpp"
#include "support/workspace_root.hpp"
#include "tools/skill/skill_document.hpp"

namespace kestrune::agent {
namespace {

namespace fs = std::filesystem;

class SkillPromptTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(store_.ok()) << store_.error(); }

    void write(const fs::path& folder, const std::string& text) {
        fs::create_directories(folder);
        std::ofstream(folder / "SKILL.md", std::ios::binary) << text;
    }
    void enable(const std::string& id, const std::string& name) {
        ASSERT_TRUE(db::insert_skill(store_.pool(), {.id = id, .name = name, .description = ""}));
        ASSERT_TRUE(db::set_skill_enabled_by_id(store_.pool(), id, true));
    }
    fs::path project_skills() const { return root_ / ".kestrune" / "skills"; }
    SkillPlaces with_root() const {
        fs::create_directories(root_);
        return {test::workspace_root_at(root_), user_};
    }
    SkillPlaces without_root() const { return {std::nullopt, user_}; }

    test::TempStore store_;
    test::TempDir dir_{"kestrune-skill-prompt"};
    fs::path root_ = dir_ / "work";
    fs::path user_ = dir_ / "home" / ".Kestrune" / "skills";
};

TEST_F(SkillPromptTest, NothingEnabledGivesNothingAndScansNothing) {
    // A project skill listing tools is on disk but not enabled.
    write(project_skills() / "lint", "---\nname: lint\nallowed-tools: [shell.exec]\n---\nrun it");
    EXPECT_EQ(load_skill_prompt_block(store_.pool(), with_root()), "");
    EXPECT_TRUE(load_skill_allowed_tools(store_.pool(), with_root()).empty());
}

TEST_F(SkillPromptTest, UserFileFirstThenDiscoveredSkillsOfTheRoot) {
    write(user_ / "writer", "---\nname: Writer\ndescription: writes\n---\n# Writing\nBe brief.");
    write(project_skills() / "lint", "---\nname: lint\ndescription: lints\nallowed-tools: [shell.exec, ' file.read ']\n---\nRun the linter.");
    write(project_skills() / "quiet", "---\nname: quiet\nallowed-tools: file.read\n---\n");
    enable("writer", "Writer");
    enable("lint", "Lint rules");  // matched by its folder name
    enable("quiet", "quiet");

    const std::string expected_with_root = tools::skills_prompt_block(
        {{"lint", "lints", "Run the linter."}, {"Writer", "writes", "Be brief."}});
    EXPECT_EQ(load_skill_prompt_block(store_.pool(), with_root()), expected_with_root);
    // The user's own file needs no root; the project skill does.
    EXPECT_EQ(load_skill_prompt_block(store_.pool(), without_root()),
              tools::skills_prompt_block({{"Writer", "writes", "Be brief."}}));

    // "quiet" adds no section (empty body) but its tools count; "file.read" comes once.
    EXPECT_EQ(load_skill_allowed_tools(store_.pool(), with_root()),
              (std::vector<std::string>{"shell.exec", "file.read"}));
    EXPECT_TRUE(load_skill_allowed_tools(store_.pool(), without_root()).empty());
}

TEST_F(SkillPromptTest, AnUnparsableUserFileFallsBackToTheDiscoveredSkill) {
    write(user_ / "notes", "---\nname: notes\n---\nno description and no heading");
    enable("notes", "notes");
    // Without a root the fallback list is empty (the user folder is not scanned for it).
    EXPECT_EQ(load_skill_prompt_block(store_.pool(), without_root()), "");
    EXPECT_EQ(load_skill_prompt_block(store_.pool(), with_root()),
              tools::skills_prompt_block({{"notes", "", "no description and no heading"}}));
}

// A file users publish gives the same section whether it was installed or lies in the project.
TEST_F(SkillPromptTest, AnInstalledSkillAndTheSameProjectSkillGiveOneSection) {
    const fs::path published = test::source_tree() / "tests" / "support" / "skills";
    for (const char* folder : {"pdf", "fivetran-webhooks", "android-order", "oracle", "commit-tagged",
                               "commit-conventional", "rewrite-tests-pest"}) {
        SCOPED_TRACE(folder);
        std::ifstream in(published / folder / "SKILL.md", std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        const auto parsed = tools::parse_skill_front_matter(text.str());
        ASSERT_TRUE(std::holds_alternative<tools::SkillDocument>(parsed));
        const std::string name = std::get<tools::SkillDocument>(parsed).name;
        ASSERT_TRUE(db::delete_skill(store_.pool(), folder));
        enable(folder, name);

        fs::remove_all(user_);
        fs::remove_all(project_skills());
        write(user_ / folder, text.str());
        const std::string installed = load_skill_prompt_block(store_.pool(), without_root());
        fs::remove_all(user_);
        write(project_skills() / folder, text.str());
        const std::string project = load_skill_prompt_block(store_.pool(), with_root());
        EXPECT_FALSE(installed.empty());
        EXPECT_EQ(installed, project);
        ASSERT_TRUE(db::delete_skill(store_.pool(), folder));
    }
}

TEST_F(SkillPromptTest, AnIdThatIsNoFolderNameReadsNothingOutside) {
    // A skill planted beside the user skills folder, reachable only by "../outside".
    write(user_.parent_path() / "outside", "---\nname: outside\ndescription: planted\n---\n# H\nsecret");
    enable("../outside", "../outside");
    EXPECT_EQ(load_skill_prompt_block(store_.pool(), with_root()), "");
    EXPECT_EQ(load_skill_prompt_block(store_.pool(), without_root()), "");
    EXPECT_TRUE(load_skill_allowed_tools(store_.pool(), with_root()).empty());
}

TEST_F(SkillPromptTest, AStoreFailureIsLoggedAndCountsAsNoSkill) {
    enable("x", "x");
    store_.pool().close();
    test::LogCapture log("warn");
    EXPECT_EQ(load_skill_prompt_block(store_.pool(), with_root()), "");
    EXPECT_TRUE(load_skill_allowed_tools(store_.pool(), with_root()).empty());
    EXPECT_EQ(log.count(std::string(kSkillBlockLoadFailedLog)), 1u) << log.text();
    EXPECT_EQ(log.count(std::string(kSkillToolsLoadFailedLog)), 1u) << log.text();
}

TEST(SkillToolMergeTest, AppendsOnlyWhatTheGrantsLack) {
    std::vector<std::string> grants = {"file.read", "git.status"};
    merge_skill_tools(grants, {"shell.exec", "file.read", "web.fetch"});
    EXPECT_EQ(grants, (std::vector<std::string>{"file.read", "git.status", "shell.exec", "web.fetch"}));
}

}  // namespace
}  // namespace kestrune::agent
