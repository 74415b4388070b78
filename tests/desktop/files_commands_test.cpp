/*
 * Drives the directory listing, file read and file write commands through the dispatcher against
 * real files in a temporary folder. The fixture registers the commands before each test; a test
 * then builds its files, sends JSON arguments through call, ok_value or error_of, and compares
 * both the reply and what is left on disk. Expected failures are mostly matched by their exact
 * text, so a changed message breaks a test here. Some tests also alter process limits or the
 * state's home folder to reach cases that ordinary files do not.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <sstream>

#include "command_fixture.hpp"
#include "desktop/commands/files.hpp"
#include "desktop/dispatcher.hpp"
#include "desktop/event_bus.hpp"
#include "desktop/state.hpp"
#include "support/temp_dir.hpp"
#include "tools/editor_files.hpp"
#include "tools/workspace_root.hpp"

namespace kestrune::desktop {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class FilesCommandsTest : public CommandFixture {
protected:
    FilesCommandsTest() : CommandFixture(std::chrono::seconds(60)) {}

    void SetUp() override { register_files(dispatcher); }

    // Also accepts a full path below the temporary folder, as many tests pass: joining an absolute
    // path onto another yields the absolute one unchanged. Existing content is replaced, and the
    // stream is closed before the path is returned, so the bytes are there for the command to
    // read.
    fs::path make_file(const fs::path& relative, const std::string& bytes = "") {
        auto path = dir.path() / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    static std::string slurp(const std::filesystem::path& path) { return kestrune::test::read_file(path); }

    // Keeps the order of the reply, which the sorting checks depend on.
    std::vector<std::string> listed_names(const fs::path& folder) {
        std::vector<std::string> names;
        for (const auto& entry : ok_value("list_directory", {{"path", folder.string()}})) {
            names.push_back(entry["name"]);
        }
        return names;
    }

    // Names in the folder other than the ones given: a save must leave no temporary behind.
    static std::set<std::string> names_in(const fs::path& folder) {
        // Collects each entry without filtering, so callers compare with the complete set they
        // expect and a stray temporary file shows up as a difference.
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
        return names;
    }

    test::TempDir dir{"kestrune-files"};
};

TEST_F(FilesCommandsTest, DeclaredAsTheCommandTableSays) {
    expect_declared_as_command_table({"list_directory", "read_file_content", "write_file_content"});
}

TEST_F(FilesCommandsTest, ListsFoldersFirstByLowerCaseNameAndSkipsHiddenAndBuildFolders) {
    const fs::path root = dir.path() / "tree";
    // Here "target" and "dist" are plain files, which shows that the skipping goes by name and not
    // by whether the entry is a folder.
    for (const char* f : {"b.txt", "A.txt", ".env", ".gitignore", "target", "dist", "a.TXT"}) make_file(root / f);
    // The capitalised twins must be listed although "build" and "node_modules" are skipped, so the
    // match is case-sensitive. The test needs a file system that tells "Build" from "build".
    for (const char* d : {"c", "Build", "Dist", ".github", ".git", ".venv", "node_modules", "build", "venv",
                          "__pycache__", "Node_Modules"}) {
        fs::create_directories(root / d);
    }
    auto names = listed_names(root);
    // a.TXT and A.txt are equal in lower case: they keep the listing's order, so only their place is checked.
    ASSERT_EQ(names.size(), 7u);
    // Four folders remain, ordered as b, c, d, n. A plain byte order would put "Dist" and
    // "Node_Modules" before "c".
    EXPECT_EQ((std::vector<std::string>(names.begin(), names.begin() + 4)),
              (std::vector<std::string>{"Build", "c", "Dist", "Node_Modules"}));
    EXPECT_EQ((std::set<std::string>{names[4], names[5]}), (std::set<std::string>{"A.txt", "a.TXT"}));
    EXPECT_EQ(names[6], "b.txt");

    // Empty, and holding only skipped entries: both list nothing.
    fs::create_directories(dir.path() / "empty");
    EXPECT_EQ(ok_value("list_directory", {{"path", (dir.path() / "empty").string()}}), json::array());
    make_file(dir.path() / "skipped-only" / ".hidden");
    fs::create_directories(dir.path() / "skipped-only" / "target");
    EXPECT_EQ(ok_value("list_directory", {{"path", (dir.path() / "skipped-only").string()}}), json::array());
}

TEST_F(FilesCommandsTest, EntriesCarryTheirFields) {
    const fs::path root = dir.path() / "fields";
    auto archive = make_file(root / "archive.tar.gz", "12345");
    make_file(root / "Makefile", "all:\n");
    make_file(root / "notes.");
    make_file(root / "empty");
    fs::create_directories(root / "sub.d");
    fs::create_symlink(root / "sub.d", root / "link-to-sub");
    make_file(root / "bad\xffname.txt", "z");

    struct stat info {};
    ASSERT_EQ(::stat(archive.c_str(), &info), 0);
    // Whole milliseconds with the rest cut off, not rounded: 12 s and 345678901 ns give 12000 +
    // 345 = 12345. The command has to truncate the same way for the exact comparison below.
    const int64_t archive_ms = int64_t(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1000000;

    json by_name = json::object();
    for (const auto& e : ok_value("list_directory", {{"path", root.string()}}))
        by_name[e["name"].get<std::string>()] = e;
    // Stops here if an entry is lacking, since indexing by_name with an unknown name would quietly
    // insert a null.
    ASSERT_EQ(by_name.size(), 7u) << by_name.dump();
    // A name that is not UTF-8 is shown with U+FFFD in both the name and the path.
    const std::string shown = "bad\xef\xbf\xbdname.txt";
    ASSERT_TRUE(by_name.contains(shown)) << by_name.dump();
    EXPECT_EQ(by_name[shown]["path"], (root.string() + "/" + shown));
    EXPECT_EQ(by_name[shown]["extension"], "txt");

    EXPECT_EQ(by_name["archive.tar.gz"], json({{"name", "archive.tar.gz"},
                                               {"path", (root / "archive.tar.gz").string()},
                                               {"is_dir", false},
                                               {"size", 5},
                                               {"extension", "gz"},
                                               {"modified_ms", archive_ms}}));
    // The fields are json so that one table can hold numbers, strings and null. A folder has a
    // null size.
    struct Case {
        std::string name;
        json is_dir, size, extension;
    };
    // The extension is what follows the last dot: "notes." has an empty one, while a name without
    // a dot has null.
    const Case cases[] = {
        {"Makefile", false, 5, nullptr},
        {"notes.", false, 0, ""},
        {"empty", false, 0, nullptr},
        {"sub.d", true, nullptr, "d"},
        // A link is described, not followed: never a folder, with the link's own size.
        {"link-to-sub", false, fs::read_symlink(root / "link-to-sub").string().size(), nullptr},
    };
    for (const auto& c : cases) {
        const auto& e = by_name[c.name];
        EXPECT_EQ(e["is_dir"], c.is_dir) << c.name;
        EXPECT_EQ(e["size"], c.size) << c.name;
        EXPECT_EQ(e["extension"], c.extension) << c.name;
        EXPECT_TRUE(e["modified_ms"].is_number_integer()) << c.name;
    }
    // The folder of the link sorts first, the link itself among the files.
    EXPECT_EQ(listed_names(root).front(), "sub.d");
}

TEST_F(FilesCommandsTest, ListsAtMostFiveThousandEntries) {
    const fs::path root = dir.path() / "many";
    fs::create_directories(root);
    // Runs to 5000 inclusive and so makes 5001 files, one more than the limit. The zero-padded
    // numbers make the order by name equal the order by number.
    for (int i = 0; i <= 5000; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "f%05d", i);
        std::ofstream(root / name).flush();
    }
    auto list = ok_value("list_directory", {{"path", root.string()}});
    ASSERT_EQ(list.size(), tools::kMaxDirectoryEntries);
    EXPECT_EQ(list.front()["name"], "f00000");
    // Also shows that the cut comes after the sorting: a directory is read in no promised order,
    // so cutting first could drop a different name.
    EXPECT_EQ(list.back()["name"], "f04999");  // f05000 sorts last and is dropped
}

TEST_F(FilesCommandsTest, ListingSomethingThatIsNotAFolderFails) {
    auto file = make_file("plain.txt", "x");
    // A file, a missing path and a path that runs through a file all get the same text, so a
    // caller cannot tell them apart by the message.
    const std::string paths[] = {file.string(), (dir.path() / "missing").string(), (file / "below").string()};
    for (const auto& p : paths) EXPECT_EQ(error_of("list_directory", {{"path", p}}), tools::kNotADirectoryText) << p;
}

TEST_F(FilesCommandsTest, ReadsUtf8TextOnly) {
    struct Case {
        std::string bytes;
        bool ok;
    };
    // The byte-order mark is part of the expected answer: it must come back with the text and not
    // be stripped. The case that is cut short holds the first two bytes of a three-byte character.
    const Case cases[] = {
        {"", true},
        {"plain\nlines\r\n", true},
        {"\xef\xbb\xbfwith a byte-order mark \xc3\xa9", true},
        {"caf\xe9 cr\xe8me", false},        // a single-byte legacy encoding
        {"cut short \xe2\x82", false},      // a sequence that ends too early
        {"\xed\xa0\x80 surrogate", false},  // an encoded surrogate
    };
    int i = 0;
    for (const auto& c : cases) {
        auto path = make_file("read-" + std::to_string(i++), c.bytes);
        auto reply = call("read_file_content", {{"path", path.string()}});
        ASSERT_EQ(reply.ok, c.ok) << reply.error;
        if (c.ok) {
            EXPECT_EQ(json::parse(reply.value_json), json(c.bytes));
        } else {
            EXPECT_EQ(reply.error, tools::kInvalidUtf8StreamText);
        }
    }
    auto missing = error_of("read_file_content", {{"path", (dir.path() / "nope").string()}});
    // For a missing file and for a folder the error is the bare system message, without the path.
    EXPECT_EQ(missing, std::make_error_code(std::errc::no_such_file_or_directory).message());
    EXPECT_EQ(error_of("read_file_content", {{"path", dir.path().string()}}),
              std::make_error_code(std::errc::is_a_directory).message());
    // A FIFO is refused at once, not waited on for a writer that never comes.
    const auto fifo = dir.path() / "pipe.txt";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(error_of("read_file_content", {{"path", fifo.string()}}), fifo.string() + " is not a regular file");
}

TEST_F(FilesCommandsTest, LongTextsAreAnsweredExactlyAsTheirJsonWhereverCharactersAreCut) {
    // The reply is escaped a read at a time (64 KiB): characters of two, three and four bytes and
    // escapes fall on every offset of a read's end, and a bad byte far into the file still refuses it.
    std::string mixed;
    // The quote, backslash, newline, tab and control byte grow when escaped, so the length of the
    // reply differs from that of the file.
    const std::string units[] = {"a", "\xc3\xa9", "\xe4\xb8\xad", "\xf0\x9f\x98\x80", "\"", "\\", "\n", "\x01", "\t"};
    // Seven shares no factor with the nine units, and i / 3 shifts the pattern every three steps:
    // the first picks are units 0, 7, 5, 4. The text grows to at least 196625 bytes, which is
    // three 64 KiB reads and a little more.
    for (std::size_t i = 0; mixed.size() < 3 * 64 * 1024 + 17; ++i) mixed += units[(i * 7 + i / 3) % std::size(units)];
    struct Case {
        std::string name;
        std::string bytes;
        bool ok;
    };
    // In the second case a four-byte character starts at offset 65535, so one byte ends the first
    // read and three open the next. In the case cut short, the character is split the same way but
    // its third byte never comes, so an unfinished character carried over from a read must still
    // be refused at the end of the file. The lone continuation byte sits at offset 65536, where
    // nothing is pending.
    const Case cases[] = {
        {"mixed", mixed, true},
        {"four-byte at each offset",
         std::string(64 * 1024 - 1, 'x') + "\xf0\x9f\x98\x80" + std::string(64 * 1024 - 2, 'y') + "\xf0\x9f\x98\x80z",
         true},
        {"bad byte after the first read", std::string(100 * 1024, 'x') + "\xff" + "tail", false},
        {"cut short at the very end", std::string(64 * 1024 - 1, 'x') + "\xe4\xb8", false},
        {"lone continuation at a read's start", std::string(64 * 1024, 'x') + "\x80", false},
    };
    for (const auto& c : cases) {
        // The index comes from the element's address, so the loop must iterate by reference; a
        // copy would not lie inside the array.
        auto path = make_file("long-" + std::to_string(&c - cases), c.bytes);
        auto reply = call("read_file_content", {{"path", path.string()}});
        ASSERT_EQ(reply.ok, c.ok) << c.name << ": " << reply.error;
        if (c.ok) {
            // Compares the raw reply, not the parsed value, so an equivalent but different escape
            // fails as well. It belongs in this branch because dump() throws on text that is not
            // UTF-8.
            EXPECT_EQ(reply.value_json, json(c.bytes).dump()) << c.name;
        } else {
            EXPECT_EQ(reply.error, tools::kInvalidUtf8StreamText) << c.name;
        }
    }
}

TEST_F(FilesCommandsTest, WritesCreateParentsAndReplaceContent) {
    const fs::path target = dir.path() / "new" / "deeper" / "file.txt";
    EXPECT_EQ(ok_value("write_file_content", {{"path", target.string()}, {"content", "h\xc3\xa9llo\n"}}),
              json(nullptr));
    EXPECT_EQ(slurp(target), "h\xc3\xa9llo\n");
    EXPECT_EQ(ok_value("read_file_content", {{"path", target.string()}}), json("h\xc3\xa9llo\n"));

    ::chmod(target.c_str(), 0640);
    // The file was just given mode 0640, and replacing its content must keep that mode, which is
    // checked below.
    EXPECT_EQ(ok_value("write_file_content", {{"path", target.string()}, {"content", "second"}}), json(nullptr));
    EXPECT_EQ(slurp(target), "second");
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // Empty content is a valid save: it leaves a file of zero bytes and does not remove it.
    EXPECT_EQ(ok_value("write_file_content", {{"path", target.string()}, {"content", ""}}), json(nullptr));
    EXPECT_TRUE(fs::exists(target));
    EXPECT_EQ(fs::file_size(target), 0u);
    EXPECT_EQ(names_in(target.parent_path()), std::set<std::string>{"file.txt"});

    // A link is saved through to the file it names and stays a link.
    auto real = make_file("real.txt", "old");
    fs::create_symlink(real, dir.path() / "alias.txt");
    EXPECT_EQ(ok_value("write_file_content", {{"path", (dir.path() / "alias.txt").string()}, {"content", "new"}}),
              json(nullptr));
    EXPECT_TRUE(fs::is_symlink(dir.path() / "alias.txt"));
    EXPECT_EQ(slurp(real), "new");
}

TEST_F(FilesCommandsTest, WritingOntoAFolderChangesNothing) {
    const fs::path folder = dir.path() / "folder";
    make_file(folder / "inside.txt", "kept");
    auto error = error_of("write_file_content", {{"path", folder.string()}, {"content", "x"}});
    EXPECT_EQ(error, std::make_error_code(std::errc::is_a_directory).message());
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(slurp(folder / "inside.txt"), "kept");
    // Checks the parent folder too, where a temporary for the refused save could have been left
    // beside the target.
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"folder"});

    // A parent that is a file cannot become a folder: nothing is written.
    auto file = make_file("blocker", "b");
    // Only the failure is checked here, not its text.
    EXPECT_FALSE(call("write_file_content", {{"path", (file / "x.txt").string()}, {"content", "x"}}).ok);
    EXPECT_EQ(slurp(file), "b");
}

TEST_F(FilesCommandsTest, AFailedSaveLeavesTheOldContent) {
    const fs::path target = make_file("saved.txt", "the old content");
    // A file-size limit makes the write of the new content fail part-way (as a full disk would).
    struct rlimit old_limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    // Going over the limit raises SIGXFSZ, which by default ends the process. With the signal
    // ignored, the write returns an error instead.
    auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old_limit;
    // Only the soft limit is lowered. The hard limit stays, so the old value can be restored
    // without privileges. With 1024 allowed, the 8192 bytes cannot all be written.
    small.rlim_cur = 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The limit holds for the whole process, so only this call runs under it. Limit and handler
    // are put back before the assertions, because a failed ASSERT leaves the test at once and
    // later tests would inherit them.
    auto reply = call("write_file_content", {{"path", target.string()}, {"content", std::string(8192, 'n')}});
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    ::signal(SIGXFSZ, old_handler);

    ASSERT_FALSE(reply.ok);
    EXPECT_EQ(reply.error, std::make_error_code(std::errc::file_too_large).message());
    EXPECT_EQ(slurp(target), "the old content");
    // The partly written new content must be gone as well, not just kept out of the target.
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"saved.txt"});
}

TEST_F(FilesCommandsTest, ReadsRefuseFilesAboveTheEditorLimitWithoutReadingThem) {
    const fs::path big = dir.path() / "big.txt";
    {
        std::ofstream out(big, std::ios::binary);
        out << "x";
    }
    // Sparse: the size is there, the bytes are never written (nor read).
    fs::resize_file(big, tools::kEditorFileLimit + 1);
    // One byte above the limit is refused although the message rounds the size to 16.0 MiB, so the
    // comparison has to use the exact byte count.
    EXPECT_EQ(error_of("read_file_content", {{"path", big.string()}}),
              big.string() + " is 16.0 MiB, larger than the 16 MiB the editor opens");
    fs::resize_file(big, 128ull * 1024 * 1024);
    EXPECT_EQ(error_of("read_file_content", {{"path", big.string()}}),
              big.string() + " is 128.0 MiB, larger than the 16 MiB the editor opens");
    // At the limit it is read whole.
    std::ofstream(big, std::ios::binary | std::ios::trunc) << std::string(tools::kEditorFileLimit, 'a');
    // The limit is inclusive: a file of exactly kEditorFileLimit bytes opens, and one more byte is
    // refused.
    auto reply = call("read_file_content", {{"path", big.string()}});
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(json::parse(reply.value_json).get<std::string>().size(), tools::kEditorFileLimit);
}

TEST_F(FilesCommandsTest, FilesInRefusedPlacesAreNeitherReadNorWritten) {
    const fs::path home = dir.path() / "home";
    // Points the home rules at a folder inside the temporary one, so the test neither depends on
    // nor touches the real home of whoever runs it.
    state.paths.home_dir = home;
    fs::create_directories(home / ".ssh");
    std::ofstream(home / ".ssh" / "id_ed25519") << "PRIVATE KEY";
    std::ofstream(home / ".bashrc") << "rc";
    fs::create_directories(dir.path() / "ws");
    // The link lies outside the home folder and has a harmless name. The expected error names the
    // .ssh folder, so the check must judge where the link leads.
    fs::create_symlink(home / ".ssh" / "id_ed25519", dir.path() / "ws" / "key-link.txt");
    const std::string keys = " as a project: it holds keys or credentials";
    struct Case {
        std::string path;
        std::string error;
    };
    // The last path begins at the root, yet its ".." parts get it the same refusal as a relative
    // one. Resolved, it would name escape.txt directly in the temporary folder, which is why that
    // place is checked at the end.
    const Case cases[] = {
        {(home / ".ssh" / "id_ed25519").string(),
         std::string(tools::kProjectRefusalStart) + (home / ".ssh").string() + keys},
        {(dir.path() / "ws" / "key-link.txt").string(),
         std::string(tools::kProjectRefusalStart) + (home / ".ssh").string() + keys},
        {(home / ".bashrc").string(), std::string(tools::kHomeRefusedText)},
        {"/etc/hostname", std::string(tools::kProjectRefusalStart) + "/etc as a project: it is a system folder"},
        {"relative.txt", "not an absolute file path: relative.txt"},
        {(dir.path() / "ws" / "missing" / ".." / ".." / "escape.txt").string(),
         "not an absolute file path: " + (dir.path() / "ws" / "missing" / ".." / ".." / "escape.txt").string()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of("read_file_content", {{"path", c.path}}), c.error) << c.path;
        // Writing must give the same text as reading, so both commands have to apply the same
        // rules to a path.
        EXPECT_EQ(error_of("write_file_content", {{"path", c.path}, {"content", "changed"}}), c.error) << c.path;
    }
    EXPECT_EQ(slurp(home / ".ssh" / "id_ed25519"), "PRIVATE KEY");
    EXPECT_EQ(slurp(home / ".bashrc"), "rc");
    EXPECT_FALSE(fs::exists(dir.path() / "escape.txt"));
    // A relative path would have landed in the working directory of the test process, so that is
    // where this looks.
    EXPECT_FALSE(fs::exists("relative.txt"));
}

TEST_F(FilesCommandsTest, MissingArgumentsAreRefusedByTheBridge) {
    // The content is left out here, and the next call gives a number as the path. The last check
    // makes sure that the refused write did not create an empty file.
    EXPECT_FALSE(call("write_file_content", {{"path", (dir.path() / "x").string()}}).ok);
    EXPECT_FALSE(call("read_file_content", {{"path", 5}}).ok);
    EXPECT_FALSE(fs::exists(dir.path() / "x"));
}

}  // namespace
}  // namespace kestrune::desktop
