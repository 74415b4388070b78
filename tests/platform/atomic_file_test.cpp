// Whole-file replacement through a temporary sibling, on real files: what the target holds after
// a commit, after a writer is given up and after each way of failing, and that no temporary file
// is ever left behind.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/atomic_file.hpp"
#include "support/temp_dir.hpp"

namespace kestrune::platform {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_plain(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

class AtomicFileTest : public ::testing::Test {
protected:
    test::TempDir dir{"kestrune-atomic-file"};
};

TEST_F(AtomicFileTest, CommitReplacesTheTargetWholeAndKeepsItsRights) {
    const fs::path target = dir / "report.csv";
    write_plain(target, "old content");
    ::chmod(target.c_str(), 0640);

    auto writer = AtomicFileWriter::create(target);
    ASSERT_TRUE(writer) << writer.error().full_text();
    EXPECT_EQ(writer->temp_path().parent_path(), dir.path());
    // Pieces small and large, crossing the writer's buffer several times.
    std::string expected;
    for (int i = 0; i < 3000; ++i) {
        std::string piece = "line " + std::to_string(i) + "\r\n";
        if (i % 1000 == 999) piece += std::string(200'000, 'x');
        expected += piece;
        ASSERT_TRUE(writer->write(piece));
    }
    EXPECT_EQ(read_all(target), "old content") << "nothing reaches the target before the commit";
    ASSERT_TRUE(writer->commit());
    EXPECT_EQ(read_all(target), expected);
    EXPECT_EQ(mode_of(target), 0640u);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"report.csv"});

    // A new file, and an empty one.
    ASSERT_TRUE(write_file_atomically(dir / "empty.txt", ""));
    EXPECT_TRUE(fs::exists(dir / "empty.txt"));
    EXPECT_EQ(fs::file_size(dir / "empty.txt"), 0u);
}

TEST_F(AtomicFileTest, AWriterGivenUpLeavesTheTargetAsItWas) {
    const fs::path target = dir / "kept.txt";
    write_plain(target, "earlier export");
    {
        auto writer = AtomicFileWriter::create(target);
        ASSERT_TRUE(writer);
        ASSERT_TRUE(writer->write(std::string(300'000, 'y')));
        EXPECT_TRUE(fs::exists(writer->temp_path()));
    }
    EXPECT_EQ(read_all(target), "earlier export");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"kept.txt"});
}

TEST_F(AtomicFileTest, FailuresCarryTheSystemTextAndLeaveNothingBehind) {
    // No such folder: the temporary file cannot even be made.
    auto missing = AtomicFileWriter::create(dir / "absent" / "x.csv");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
    EXPECT_EQ(missing.error().kind(), "io");

    // A folder in the target's place: the rename fails, the folder and its content stay.
    fs::create_directories(dir / "folder");
    write_plain(dir / "folder" / "inside.txt", "inside");
    auto over_folder = write_file_atomically(dir / "folder", "bytes");
    ASSERT_FALSE(over_folder);
    EXPECT_EQ(over_folder.error().message(), "Is a directory (os error 21)");
    EXPECT_EQ(read_all(dir / "folder" / "inside.txt"), "inside");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"folder"});
}

TEST_F(AtomicFileTest, StepTextsNameTheStepThatFailed) {
    const AtomicWriteTexts texts{"write step: ", "rename step: "};
    auto missing = write_file_atomically(dir / "absent" / "x.csv", "bytes", 0666, texts);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "write step: No such file or directory (os error 2)");

    fs::create_directories(dir / "folder");
    auto over_folder = write_file_atomically(dir / "folder", "bytes", 0666, texts);
    ASSERT_FALSE(over_folder);
    EXPECT_EQ(over_folder.error().message(), "rename step: Is a directory (os error 21)");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"folder"});

    // Without texts the system's error stands as it is, kind included.
    auto plain = write_file_atomically(dir / "folder", "bytes");
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().message(), "Is a directory (os error 21)");
    EXPECT_EQ(plain.error().kind(), "io");

    ASSERT_TRUE(write_file_atomically(dir / "done.txt", "written", 0600, texts));
    EXPECT_EQ(read_all(dir / "done.txt"), "written");
}

TEST_F(AtomicFileTest, ALinkStaysALinkAndItsFileIsReplaced) {
    fs::create_directories(dir / "real");
    write_plain(dir / "real" / "data.csv", "before");
    fs::create_symlink(dir / "real" / "data.csv", dir / "link.csv");
    ASSERT_TRUE(write_file_atomically(dir / "link.csv", "after"));
    EXPECT_TRUE(fs::is_symlink(dir / "link.csv"));
    EXPECT_EQ(read_all(dir / "real" / "data.csv"), "after");
    EXPECT_EQ(names_in(dir / "real"), std::vector<std::string>{"data.csv"});
}

TEST_F(AtomicFileTest, ReplacingThroughAFixedSiblingTellsWhichStepFailed) {
    const fs::path target = dir / "marker.json";
    const fs::path temp = dir / "marker.json.migrating";
    write_plain(target, "old");

    // The temporary name is taken by a folder: the write fails, the target is untouched.
    fs::create_directories(temp);
    auto blocked = replace_file_via(temp, target, "new", TempOnFailedRename::remove);
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().step, ReplaceStep::write);
    EXPECT_EQ(blocked.error().error.message(), "Is a directory");
    EXPECT_EQ(blocked.error().error.code(), EISDIR);
    EXPECT_EQ(read_all(target), "old");
    fs::remove(temp);

    // A folder with content holds the target's name: the rename fails; the temporary file is kept
    // or removed as asked.
    const fs::path folder_target = dir / "held";
    fs::create_directories(folder_target / "inside");
    const std::pair<TempOnFailedRename, bool> cases[] = {{TempOnFailedRename::keep, true},
                                                         {TempOnFailedRename::remove, false}};
    for (auto [on_failure, kept] : cases) {
        auto refused = replace_file_via(temp, folder_target, "new", on_failure);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().step, ReplaceStep::rename);
        EXPECT_EQ(refused.error().error.kind(), "io");
        EXPECT_EQ(fs::exists(temp), kept);
        EXPECT_TRUE(fs::is_directory(folder_target / "inside"));
    }
    fs::remove(temp);

    ASSERT_TRUE(replace_file_via(temp, target, "new", TempOnFailedRename::keep));
    EXPECT_EQ(read_all(target), "new");
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_FALSE(fs::exists(temp));
}

TEST_F(AtomicFileTest, ASyncedWriteIsUserOnlyAndNeverFollowsALink) {
    // An older file of the name with wider rights is narrowed to the user's.
    write_plain(dir / "wide.json", "old");
    fs::permissions(dir / "wide.json", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                           fs::perms::others_read);
    ASSERT_TRUE(write_file_synced(dir / "wide.json", "new"));
    EXPECT_EQ(read_all(dir / "wide.json"), "new");
    EXPECT_EQ(mode_of(dir / "wide.json"), 0600u);

    // A link planted at the name is refused; the file it leads to is untouched.
    write_plain(dir / "elsewhere.txt", "theirs");
    fs::create_symlink(dir / "elsewhere.txt", dir / "planted.json");
    auto refused = write_file_synced(dir / "planted.json", "mine");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), ELOOP);
    EXPECT_EQ(read_all(dir / "elsewhere.txt"), "theirs");
}

}  // namespace
}  // namespace kestrune::platform
