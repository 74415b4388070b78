/*
 * Drives the tool that writes a whole file and the one that replaces text in a file, both through
 * JSON arguments, on real files in a temporary workspace. Each table case checks the tool's
 * answer, and the files are then read back from disk to see that the answer is true. Cases that
 * must fail also check that existing files kept their content and that no new ones appeared.
 * Writing goes through a temporary file renamed over the target, so each test also looks for
 * leftover temporaries under the outer folder.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"
#include "support/workspace_root.hpp"
#include "tools/file_write.hpp"
#include "workspace_tool_fixture.hpp"

namespace kestrune::tools::file_write_test {

namespace fs = std::filesystem;
using nlohmann::json;

using kestrune::test::write_file;

using kestrune::test::read_file;

// Every leftover temporary file anywhere under `folder`.
std::vector<fs::path> temp_files(const fs::path& folder) {
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        if (e.path().filename().string().starts_with(".kestrune-") && e.path().extension() == ".tmp")
            out.push_back(e.path());
    return out;
}

class FileWriteTest : public WorkspaceToolTest {
protected:
    // The workspace root lies inside outer, so "../outside.txt" would land in outer, where the
    // tests can look for it.
    FileWriteTest() : WorkspaceToolTest("kestrune-file-write", "ws") {}
    ToolPtr write = make_file_write_tool();
    ToolPtr patch = make_file_patch_tool();
};

TEST_F(FileWriteTest, WriteCreatesAndOverwrites) {
    write_file(root / "existing.txt", "old");
    // These two bytes are not valid UTF-8, and the case for this file expects "created" although
    // the file is already there.
    write_file(root / "binary.dat", "\xff\xfe");
    struct Case {
        json args;
        std::string file;
        std::string content;
        uint64_t bytes;
        std::string action;
    };
    // Sizes are in bytes: "héllo" has five characters but counts 6, because é takes two bytes in
    // UTF-8. Absent content writes an empty file, and a create_dirs value that is not a boolean
    // does not make the call fail.
    const Case cases[] = {
        {{{"path", "new/sub/file.txt"}, {"content", "héllo"}}, "new/sub/file.txt", "héllo", 6, "created"},
        {{{"path", "existing.txt"}, {"content", "fresh"}}, "existing.txt", "fresh", 5, "overwritten"},
        {{{"path", "binary.dat"}, {"content", "text"}}, "binary.dat", "text", 4, "created"},
        {{{"path", "nocontent"}}, "nocontent", "", 0, "created"},
        {{{"path", "x.tar.gz"}, {"content", "z"}, {"create_dirs", "no"}}, "x.tar.gz", "z", 1, "created"},
    };
    for (const auto& c : cases) {
        auto out = write->execute(c.args, context);
        ASSERT_TRUE(out.success) << c.args.dump() << ": " << out.error.value_or("");
        // The path comes back exactly as the caller gave it, not resolved.
        EXPECT_EQ(*out.output, (json{{"path", c.args["path"]}, {"bytes_written", c.bytes}, {"action", c.action}}));
        EXPECT_EQ(read_file(root / c.file), c.content);
    }
    EXPECT_TRUE(temp_files(outer).empty());
}

TEST_F(FileWriteTest, WriteRefusalsLeaveNothingBehind) {
    fs::create_directories(root / "folder");
    write_file(root / "README.md", "keep");
    struct Case {
        json args;
        std::string error;
    };
    // An empty path, an absent one and "." all lead to the workspace root itself, hence the
    // directory message. The case with create_dirs false has the system's own error text, while
    // the sandbox refusals have texts of their own.
    const Case cases[] = {
        {{{"path", ""}, {"content", "x"}}, "failed to write: target is a directory"},
        {{{"content", "x"}}, "failed to write: target is a directory"},
        {{{"path", "."}, {"content", "x"}}, "failed to write: target is a directory"},
        {{{"path", "folder"}, {"content", "x"}}, "failed to write: target is a directory"},
        {{{"path", "folder/"}, {"content", "x"}}, "failed to write: target is a directory"},
        {{{"path", "missing/dir/f.txt"}, {"content", "x"}, {"create_dirs", false}},
         "failed to write: No such file or directory (os error 2)"},
        {{{"path", "README.md/x"}, {"content", "x"}}, "parent is not a directory: README.md/x"},
        {{{"path", "../outside.txt"}, {"content", "x"}}, "path outside workspace: ../outside.txt"},
        {{{"path", ".git/config"}, {"content", "x"}},
         "VCS internals are off-limits ('.git' in '.git/config'); use git.status / git.diff instead"},
    };
    for (const auto& c : cases) {
        auto out = write->execute(c.args, context);
        EXPECT_FALSE(out.success) << c.args.dump();
        EXPECT_EQ(*out.output, json::object());
        EXPECT_EQ(out.error.value_or(""), c.error) << c.args.dump();
    }
    // A refused write must not leave behind the parent folders it would have needed.
    EXPECT_FALSE(fs::exists(root / "missing"));
    EXPECT_FALSE(fs::exists(outer / "outside.txt"));
    EXPECT_FALSE(fs::exists(root / ".git"));
    EXPECT_EQ(read_file(root / "README.md"), "keep");
    EXPECT_TRUE(fs::is_directory(root / "folder"));
    EXPECT_TRUE(temp_files(outer).empty());
}

TEST_F(FileWriteTest, RewritingAFileKeepsItsPermissions) {
    // An agent editing a script must not take its execute bit or open up a private file.
    struct Case {
        const char* name;
        fs::perms perms;
    };
    // Replacing a file by renaming a new one over it gives the target the new file's mode unless
    // the old mode is carried over. 0755 shows a lost execute bit, 0600 shows a file opened to
    // others, and 0640 is a mixed case.
    const Case cases[] = {{"run.sh", fs::perms(0755)}, {"secret.env", fs::perms(0600)}, {"plain.txt", fs::perms(0640)}};
    for (const auto& c : cases) {
        write_file(root / c.name, "old");
        // Set explicitly, because the mode of a freshly created file depends on the process umask.
        fs::permissions(root / c.name, c.perms);
        auto out = write->execute(json{{"path", c.name}, {"content", "new"}}, context);
        ASSERT_TRUE(out.success) << c.name << ": " << out.error.value_or("");
        EXPECT_EQ(read_file(root / c.name), "new") << c.name;
        // The mask keeps the nine read, write and execute bits for owner, group and others, so
        // special bits play no part in the comparison.
        EXPECT_EQ(fs::status(root / c.name).permissions() & fs::perms::all, c.perms) << c.name;
    }
    EXPECT_TRUE(temp_files(outer).empty());
}

TEST_F(FileWriteTest, FailedRenameRemovesTheTemporaryFile) {
    // The tools refuse folder targets up front; the helper itself must still clean up when the
    // rename over a folder fails.
    fs::create_directories(root / "busy" / "child");
    auto status = write_file_atomically(root / "busy", "data");
    ASSERT_FALSE(status.has_value());
    // rfind with position 0 is a prefix test; the rest of the message is the system's reason and
    // is not pinned down.
    EXPECT_EQ(status.error().message().rfind("failed to rename: ", 0), 0u) << status.error().message();
    EXPECT_TRUE(temp_files(outer).empty());
    EXPECT_TRUE(fs::is_directory(root / "busy" / "child"));
}

TEST_F(FileWriteTest, ConcurrentWritesOfOneTargetUseDistinctTemporaries) {
    std::vector<std::thread> threads;
    std::vector<bool> ok(8);
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            // Thread i writes 100000 copies of its own letter, 'a' for 0 up to 'h' for 7, so a
            // file mixed from two writes would contain two different letters.
            std::string content(100000, static_cast<char>('a' + i));
            ok[i] = write->execute({{"path", "shared.txt"}, {"content", content}}, context).success;
        });
    }
    // All writers must have finished before the results and the file are looked at.
    for (auto& t : threads) t.join();
    for (bool b : ok) EXPECT_TRUE(b);
    std::string final_text = read_file(root / "shared.txt");
    // Stops the test on a wrong size, so the next line can take the first character as the
    // winner's letter. Which thread wins is left open.
    ASSERT_EQ(final_text.size(), 100000u);
    EXPECT_EQ(final_text, std::string(100000, final_text[0]));  // one whole write, never a mix
    EXPECT_TRUE(temp_files(outer).empty());
}

TEST_F(FileWriteTest, PatchReplacements) {
    struct Case {
        std::string before;
        json args;
        std::string after;
        uint64_t replacements;
    };
    // Matches do not overlap and are taken from the left, so "aaaa" holds "aa" twice, not three
    // times. An empty old_text matches at every character boundary: in "héj" that is before h, é
    // and j and at the end, 4 places, and never between the two bytes of é. Without replace_all
    // only the first place is used.
    const Case cases[] = {
        {"x x x", {{"old_text", "x"}, {"new_text", "y"}}, "y x x", 1},
        {"x x x", {{"old_text", "x"}, {"new_text", "yy"}, {"replace_all", true}}, "yy yy yy", 3},
        {"aaaa", {{"old_text", "aa"}, {"new_text", "b"}, {"replace_all", true}}, "bb", 2},
        {"héj", {{"old_text", ""}, {"new_text", "-"}}, "-héj", 1},
        {"héj", {{"old_text", ""}, {"new_text", "-"}, {"replace_all", true}}, "-h-é-j-", 4},
        {"keep\r\nme", {{"old_text", "keep\r\n"}, {"new_text", ""}}, "me", 1},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A file of its own for each case, so no case sees the result of an earlier one.
        std::string name = "p" + std::to_string(n++) + ".txt";
        write_file(root / name, c.before);
        json args = c.args;
        args["path"] = name;
        auto out = patch->execute(args, context);
        ASSERT_TRUE(out.success) << args.dump() << ": " << out.error.value_or("");
        // Sizes count bytes: "héj" is 4 and "-h-é-j-" is 8.
        EXPECT_EQ(*out.output, (json{{"path", name},
                                     {"replacements", c.replacements},
                                     {"old_size", c.before.size()},
                                     {"new_size", c.after.size()}}));
        EXPECT_EQ(read_file(root / name), c.after);
    }
    EXPECT_TRUE(temp_files(outer).empty());
}

TEST_F(FileWriteTest, PatchFailuresChangeNothing) {
    write_file(root / "crlf.txt", "one\r\ntwo\r\n");
    write_file(root / "latin1.txt", "caf\xe9");
    struct Case {
        json args;
        std::string error;
    };
    // Line endings are compared as they are, so a bare LF in old_text does not match CRLF in the
    // file. The third file is refused for its lone 0xE9 byte even though "caf" itself would be
    // found: the whole file must be valid UTF-8. An empty path means the workspace root, which
    // cannot be read as a file.
    const Case cases[] = {
        {{{"path", "crlf.txt"}, {"old_text", "one\ntwo"}, {"new_text", "x"}},
         "old_text not found in file (patch conflict)"},
        {{{"path", "missing.txt"}, {"old_text", "a"}, {"new_text", "b"}},
         "failed to read file: No such file or directory (os error 2)"},
        {{{"path", "latin1.txt"}, {"old_text", "caf"}, {"new_text", "b"}},
         "failed to read file: stream did not contain valid UTF-8"},
        {{{"path", ""}, {"old_text", "a"}, {"new_text", "b"}}, "failed to read file: Is a directory (os error 21)"},
    };
    for (const auto& c : cases) {
        auto out = patch->execute(c.args, context);
        EXPECT_FALSE(out.success);
        EXPECT_EQ(*out.output, json::object());
        EXPECT_EQ(out.error.value_or(""), c.error);
    }
    EXPECT_EQ(read_file(root / "crlf.txt"), "one\r\ntwo\r\n");
    EXPECT_EQ(read_file(root / "latin1.txt"), "caf\xe9");
    // A patch never creates its target.
    EXPECT_FALSE(fs::exists(root / "missing.txt"));
    EXPECT_TRUE(temp_files(outer).empty());
}

}  // namespace kestrune::tools::file_write_test
