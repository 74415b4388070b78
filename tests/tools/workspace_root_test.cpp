// The one check a folder from outside passes before the application acts in it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.hpp"
#include "tools/workspace_root.hpp"

namespace kestrune::tools {
namespace {

namespace fs = std::filesystem;

class WorkspaceRootTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* folder :
             {"home/user/project/src", "home/user/.ssh", "home/user/.aws/sso", "home/user/.kube", "home/user/.docker",
              "home/user/.gnupg", "home/user/.config/gh", "home/user/.config/app", "home/user/.Kestrune/artifacts",
              "apps/kestrune", "elsewhere/.ssh/keys"}) {
            fs::create_directories(base / folder);
        }
        std::ofstream(base / "home/user/project/file.txt") << "x";
        fs::create_directory_symlink(home, base / "link-to-home");
        fs::create_directory_symlink(home / "project", base / "link-to-project");
        fs::create_directory_symlink("/etc", base / "link-to-etc");
        places = RefusedPlaces{home, home / ".Kestrune", base / "apps" / "kestrune"};
    }

    std::string refused(const std::string& folder, std::string_view reason) const {
        return std::string(kProjectRefusalStart) + folder + " as a project: " + std::string(reason);
    }

    test::TempDir dir{"kestrune-workspace-root"};
    fs::path base = fs::canonical(dir.path());
    fs::path home = base / "home" / "user";
    RefusedPlaces places;
};

TEST_F(WorkspaceRootTest, RefusesEachPlaceWithASentenceNamingIt) {
    const std::string h = home.string();
    const std::string holds_home = "it holds your home folder; choose a folder inside it";
    const std::string keys = "it holds keys or credentials";
    const std::string own = "it holds Kestrune's own data";
    struct Case {
        std::string input;
        std::string error;
    };
    const Case cases[] = {
        {"/", refused("/", "it holds every folder of the system")},
        {h, std::string(kHomeRefusedText)},
        {h + "/", std::string(kHomeRefusedText)},
        {(base / "link-to-home").string(), std::string(kHomeRefusedText)},
        {home.parent_path().string(), refused(home.parent_path().string(), holds_home)},
        {base.string(), refused(base.string(), holds_home)},
        {h + "/.ssh", refused(h + "/.ssh", keys)},
        {h + "/.aws/sso", refused(h + "/.aws/sso", keys)},
        {h + "/.kube", refused(h + "/.kube", keys)},
        {h + "/.docker", refused(h + "/.docker", keys)},
        {h + "/.gnupg", refused(h + "/.gnupg", keys)},
        {h + "/.config/gh", refused(h + "/.config/gh", keys)},
        {(base / "elsewhere/.ssh/keys").string(), refused((base / "elsewhere/.ssh/keys").string(), keys)},
        {h + "/.Kestrune", refused(h + "/.Kestrune", own)},
        {h + "/.Kestrune/artifacts", refused(h + "/.Kestrune/artifacts", own)},
        {(base / "apps/kestrune").string(), refused((base / "apps/kestrune").string(), own)},
        {"/etc", refused("/etc", "it is a system folder")},
        {"/usr", refused("/usr", "it is a system folder")},
        {"/proc", refused("/proc", "it is a system folder")},
        {"/dev", refused("/dev", "it is a system folder")},
        {"/var", refused("/var", "it is a system folder")},
        {(base / "link-to-etc").string(), refused("/etc", "it is a system folder")},
        {"project", refused("project", "it is not a full path")},
        {"./home/user/project", refused("./home/user/project", "it is not a full path")},
        {"~/project", refused("~/project", "it is not a full path")},
        {h + "/missing", refused(h + "/missing", "the folder does not exist")},
        {h + "/project/file.txt", refused(h + "/project/file.txt", "it is not a folder")},
    };
    for (const auto& c : cases) {
        auto root = check_workspace_root(c.input, places);
        ASSERT_FALSE(root.has_value()) << c.input;
        EXPECT_EQ(root.error().message(), c.error) << c.input;
    }
    // A NUL would end the path early for the system while the check saw all of it.
    EXPECT_FALSE(check_workspace_root(std::string("/tm\0p", 5), places).has_value());
}

TEST_F(WorkspaceRootTest, AcceptsProjectFoldersInTheirCanonicalForm) {
    struct Case {
        std::string input;
        fs::path expected;
    };
    const Case cases[] = {
        {(home / "project").string(), home / "project"},
        {"  " + (home / "project").string() + "/ ", home / "project"},
        {(home / "project" / "src" / "..").string(), home / "project"},
        {(base / "link-to-project").string(), home / "project"},
        {(home / ".config/app").string(), home / ".config/app"},
        {(base / "elsewhere").string(), base / "elsewhere"},
    };
    for (const auto& c : cases) {
        auto root = check_workspace_root(c.input, places);
        ASSERT_TRUE(root.has_value()) << c.input << ": " << root.error().message();
        EXPECT_EQ(root->path(), c.expected) << c.input;
        EXPECT_EQ(root->text(), c.expected.string()) << c.input;
    }
}

TEST_F(WorkspaceRootTest, StorageFoldersMayBeNewButNotRefused) {
    auto fresh = check_storage_folder((home / "models" / "new").string(), places);
    ASSERT_TRUE(fresh.has_value()) << fresh.error().message();
    EXPECT_EQ(*fresh, home / "models" / "new");
    EXPECT_FALSE(fs::exists(home / "models"));
    // The models' default place inside the data root stays allowed.
    EXPECT_TRUE(check_storage_folder((home / ".Kestrune" / "models").string(), places).has_value());
    auto linked = check_storage_folder((base / "link-to-project" / "models").string(), places);
    ASSERT_TRUE(linked.has_value());
    EXPECT_EQ(*linked, home / "project" / "models");

    const std::string start(kStorageRefusalStart);
    struct Case {
        std::string input;
        std::string error;
    };
    const Case cases[] = {
        {"relative/dest", start + "relative/dest: it is not a full path"},
        {"/", start + "/: it holds every folder of the system"},
        {home.string(), start + "your home folder: choose a folder inside it"},
        {(home / ".ssh" / "models").string(),
         start + (home / ".ssh" / "models").string() + ": it holds keys or credentials"},
        {"/etc", start + "/etc: it is a system folder"},
        {(home / ".Kestrune").string(), start + (home / ".Kestrune").string() + ": it holds Kestrune's own data"},
        {(home / "project" / "file.txt").string(),
         start + (home / "project" / "file.txt").string() + ": it is not a folder"},
    };
    for (const auto& c : cases) {
        auto folder = check_storage_folder(c.input, places);
        ASSERT_FALSE(folder.has_value()) << c.input;
        EXPECT_EQ(folder.error().message(), c.error) << c.input;
    }
}

}  // namespace
}  // namespace kestrune::tools
