/*
 * Checks which path strings the workspace tools accept, and what they answer when they refuse one.
 * SetUp lays out a small tree on disk, because links, plain files and missing folders each change
 * the answer. Most tests pass a string and a ToolContext to resolve_tool_path and compare the
 * resolved path or the exact error text. resolve_workspace_path is tested beside it as the wider
 * check that lets version-control folders through. Tests that need another workspace build their
 * own ToolContext instead of changing the fixture's.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/failure.hpp"
#include "support/temp_dir.hpp"
#include "support/workspace_root.hpp"
#include "tools/path_sandbox.hpp"
#include "workspace_tool_fixture.hpp"

namespace kestrune::tools::sandbox_test {

namespace fs = std::filesystem;

using kestrune::test::write_file;

// outer/ws is the workspace; outer/outside.txt and outer/ws-sibling lie beside it.
class SandboxTest : public WorkspaceToolTest {
protected:
    SandboxTest() : WorkspaceToolTest("kestrune-sandbox", "ws") {}
    void SetUp() override {
        fs::create_directories(root / "notes");
        fs::create_directories(root / "src");
        fs::create_directories(root / ".github");
        fs::create_directories(root / "ws-sibling-inside");
        fs::create_directories(dir.path() / "ws-sibling");
        write_file(root / "README.md", "hello\n");
        write_file(root / ".gitignore", "build\n");
        write_file(dir.path() / "outside.txt", "secret\n");
        // One link climbs to the folder above the workspace, the other stays inside it, so the
        // tests can tell following a link from refusing links outright.
        fs::create_directory_symlink(dir.path(), root / "link-out");
        fs::create_directory_symlink(root / "notes", root / "link-in");
    }
};

TEST_F(SandboxTest, AcceptedPathsResolveInsideTheCanonicalRoot) {
    struct Case {
        std::string input;
        fs::path expected_relative;  // below the canonical root
    };
    // Targets need not exist: missing/../x folds to x although there is no missing folder.
    // Existing links are followed even when the last name is new, so link-in/a.txt comes back as
    // notes/a.txt. An empty string means the root itself, just like a single dot.
    const Case cases[] = {
        {".", ""},
        {"", ""},
        {"README.md", "README.md"},
        {"notes/new/deeper/file.txt", "notes/new/deeper/file.txt"},
        {"missing/../x", "x"},
        {"missing/./y/../z", "missing/z"},
        {"link-in/a.txt", "notes/a.txt"},
        {"src/../notes", "notes"},
        {".gitignore", ".gitignore"},
        {".github/workflows/ci.yml", ".github/workflows/ci.yml"},
    };
    for (const auto& c : cases) {
        auto resolved = resolve_tool_path(c.input, context);
        ASSERT_TRUE(resolved.has_value()) << c.input << ": " << resolved.error().message();
        // Joining an empty path would add a trailing separator, and normalising keeps it, so the
        // root is used as it stands in that case.
        fs::path expected = c.expected_relative.empty() ? root : root / c.expected_relative;
        EXPECT_EQ(resolved->lexically_normal(), expected.lexically_normal()) << c.input;
    }
    // An absolute path is accepted when it lies below the root, and the result carries the root
    // along with the resolved path.
    auto absolute = resolve_workspace_path((root / "notes").string(), context);
    ASSERT_TRUE(absolute.has_value());
    EXPECT_EQ(absolute->resolved, root / "notes");
    EXPECT_EQ(absolute->root, root);
}

TEST_F(SandboxTest, RefusalsCarryTheirTexts) {
    struct Case {
        std::string input;
        std::string error;
        std::string code;  // what the page is told: the refusal's code (none for a malformed path)
    };
    // The sibling's path begins with the same characters as the root's, so a bare string prefix
    // test would accept it. Containment has to be decided by whole path components.
    const std::string sibling_abs = (dir.path() / "ws-sibling" / "f").string();
    const std::string outside = "tool_outside_workspace";
    const std::string vcs = "tool_vcs_internals";
    // Dot-dot parts are counted from the root: a/b/../../../etc/x goes down two levels and up
    // three, so it ends outside. The explicit length 28 keeps the zero byte and what follows it in
    // the string, and the refusal must quote all of it. Version-control names match in any letter
    // case: the message shows the folded name, such as .hg, next to the path as typed, a/.HG/x.
    const Case cases[] = {
        {"../outside.txt", "path outside workspace: ../outside.txt", outside},
        {"../not-there.txt", "path outside workspace: ../not-there.txt", outside},
        {"missing/../../x", "path outside workspace: missing/../../x", outside},
        {"a/b/../../../etc/x", "path outside workspace: a/b/../../../etc/x", outside},
        {"../ws-sibling/f", "path outside workspace: ../ws-sibling/f", outside},
        {sibling_abs, "path outside workspace: " + sibling_abs, outside},
        {"/etc/passwd", "path outside workspace: /etc/passwd", outside},
        {"link-out/outside.txt", "path outside workspace: link-out/outside.txt", outside},
        {"link-out/new/file", "path outside workspace: link-out/new/file", outside},
        {"README.md/x", "parent is not a directory: README.md/x", "tool_not_a_folder"},
        {std::string("README.md\0/../../outside.txt", 28),
         "invalid path: " + std::string("README.md\0/../../outside.txt", 28), ""},
        {"README.md/x/y", "parent is not a directory: README.md/x/y", "tool_not_a_folder"},
        {"src/.Git/config",
         "VCS internals are off-limits ('.git' in 'src/.Git/config'); use git.status / git.diff instead", vcs},
        {".git", "VCS internals are off-limits ('.git' in '.git'); use git.status / git.diff instead", vcs},
        {"a/.HG/x", "VCS internals are off-limits ('.hg' in 'a/.HG/x'); use git.status / git.diff instead", vcs},
        {".svn/entries", "VCS internals are off-limits ('.svn' in '.svn/entries'); use git.status / git.diff instead",
         vcs},
    };
    for (const auto& c : cases) {
        auto resolved = resolve_tool_path(c.input, context);
        ASSERT_FALSE(resolved.has_value()) << c.input << " resolved to " << resolved->string();
        EXPECT_EQ(resolved.error().message(), c.error);
        // A malformed path has a message but no failure record, so a null pointer here is compared
        // as an empty code.
        const core::Failure* failure = resolved.error().failure();
        EXPECT_EQ(failure ? std::string(core::as_str(failure->code)) : std::string(), c.code) << c.input;
        // A refusal that names the path names it as the tool was given it.
        if (failure && failure->value(core::FailureValue::path)) {
            EXPECT_EQ(std::get<std::string>(*failure->value(core::FailureValue::path)), c.input);
        }
    }
}

TEST_F(SandboxTest, KeyFoldersAndTheAppsDataAreRefusedWhateverTheWorkspace) {
    // A workspace that holds the app's data root, the app-data folder and key folders, as the
    // home folder does.
    const fs::path data_root = root / ".Kestrune";
    const fs::path app_data = root / ".local" / "share" / "com.kestrune.desktop";
    write_file(data_root / "config.json", "{}");
    write_file(app_data / "credentials.key", "k");
    write_file(root / ".ssh" / "id_rsa", "key");
    write_file(root / ".gnupg" / "secring.gpg", "key");
    write_file(root / "notes" / ".ssh" / "config", "key");
    // Just the two app folders are listed here. The .ssh and .gnupg cases must be refused by name,
    // and at depth too, as notes/.ssh/config shows.
    context.protected_folders = {data_root, app_data};
    struct Case {
        std::string input;
    };
    // The cases reach protected folders by the folder itself, a file in it, a file not yet
    // created, an absolute path and a detour through dot-dot, so the check has to work on the
    // resolved path.
    const Case refused[] = {
        {".Kestrune"},  {".Kestrune/config.json"},  {".Kestrune/new-file"}, {".local/share/com.kestrune.desktop"},
        {".local/share/com.kestrune.desktop/credentials.key"},            {".ssh"},
        {".ssh/id_rsa"}, {".gnupg/secring.gpg"},    {"notes/.ssh/config"},  {(data_root / "config.json").string()},
        {"notes/../.Kestrune/config.json"},
    };
    for (const auto& c : refused) {
        auto resolved = resolve_tool_path(c.input, context);
        ASSERT_FALSE(resolved.has_value()) << c.input << " resolved to " << resolved->string();
        EXPECT_EQ(resolved.error().message(), std::string(kProtectedPathText) + c.input);
    }
    // A link into a protected folder is judged by where it leads.
    fs::create_directory_symlink(root / ".ssh", root / "notes" / "keys");
    auto linked = resolve_tool_path("notes/keys/id_rsa", context);
    ASSERT_FALSE(linked.has_value());
    // The message repeats the path through the link and does not reveal that it leads to .ssh.
    EXPECT_EQ(linked.error().message(), std::string(kProtectedPathText) + "notes/keys/id_rsa");
    // Names that only resemble them stay readable.
    for (const std::string ok : {".local/share/other", ".Kestrune-notes", "notes/ssh", ".sshd_config", "README.md"}) {
        // Matching is by whole component: .Kestrune-notes merely starts like a protected folder,
        // and .local/share/other shares a parent with one.
        auto resolved = resolve_tool_path(ok, context);
        EXPECT_TRUE(resolved.has_value()) << ok << ": " << resolved.error().message();
    }
}

TEST_F(SandboxTest, WorkspacePathAllowsVcsFoldersButToolPathDoesNot) {
    fs::create_directories(root / ".git");
    // The same input goes through both resolvers, so the version-control rule is shown to belong
    // to resolve_tool_path alone and not to the containment check.
    auto workspace = resolve_workspace_path(".git", context);
    ASSERT_TRUE(workspace.has_value());
    EXPECT_EQ(workspace->resolved, root / ".git");
    EXPECT_FALSE(resolve_tool_path(".git", context).has_value());
}

TEST_F(SandboxTest, RootInsideAGitFolderIsNotRefused) {
    // The root's own path contains a .git component here. Just the part below the root may be
    // tested for such names, or every file in this workspace would be refused.
    fs::path inner = root / ".git" / "work";
    fs::create_directories(inner);
    ToolContext nested;
    nested.workspace_root = kestrune::test::workspace_root_at(inner);
    auto resolved = resolve_tool_path("file.txt", nested);
    ASSERT_TRUE(resolved.has_value()) << resolved.error().message();
    EXPECT_EQ(*resolved, inner / "file.txt");
}

TEST_F(SandboxTest, MissingOrBrokenWorkspace) {
    ToolContext none;
    auto a = resolve_workspace_path(".", none);
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(a.error().message(), "no workspace configured");
    auto b = resolve_tool_path("x", none);
    ASSERT_FALSE(b.has_value());
    EXPECT_EQ(b.error().message(), "no workspace configured");

    // A folder that passed the check and was removed since.
    fs::create_directories(root / "removed-later");
    ToolContext gone;
    // The root must be made while the folder still exists. Removing it afterwards leaves a context
    // whose root was valid once, so the resolver has to look at the disk again.
    gone.workspace_root = kestrune::test::workspace_root_at(root / "removed-later");
    fs::remove(root / "removed-later");
    auto c = resolve_workspace_path("x", gone);
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().message(), "workspace not found: No such file or directory (os error 2)");
}

TEST_F(SandboxTest, RelativeWorkspaceRootNeverReachesATool) {
    // The tools take only a checked root, and a relative folder is refused before it becomes one,
    // even where it names an existing folder from the process's own.
    fs::path saved = fs::current_path();
    fs::current_path(dir.path());
    auto relative = check_workspace_root("ws", {});
    // The working directory belongs to the whole process, so it is put back before the first
    // assertion: a failing ASSERT returns at once and would leave later tests in the temporary
    // folder.
    fs::current_path(saved);
    ASSERT_FALSE(relative.has_value());
    EXPECT_EQ(relative.error().message(), "Kestrune does not open ws as a project: it is not a full path");
}

}  // namespace kestrune::tools::sandbox_test
