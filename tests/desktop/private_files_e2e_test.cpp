// The modes of what the app keeps, through the real binary: after a start every file in the data
// root and the application folder is 0600 and every folder 0700, on a fresh root and on one whose
// files and folders were made beforehand with open modes; each change is logged once.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/app_process.hpp"
#include "support/bridge_call.hpp"
#include "support/temp_dir.hpp"

namespace kestrune::test {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Every file and folder below `root` (and root itself) that does not have the private mode.
std::vector<std::string> open_entries(const fs::path& root) {
    std::vector<std::string> out;
    auto check = [&](const fs::path& p) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) return;
        const mode_t mode = st.st_mode & 07777;
        if (S_ISDIR(st.st_mode) && mode != 0700) out.push_back(p.string() + " " + std::to_string(mode));
        if (S_ISREG(st.st_mode) && mode != 0600 && mode != 0700) out.push_back(p.string() + " " + std::to_string(mode));
    };
    check(root);
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        check(it->path());
    return out;
}

void write_file(const fs::path& path, const std::string& text, mode_t mode) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

TEST(PrivateFilesE2eTest, AFreshRootHoldsOnlyUserOnlyFilesAndFolders) {
    auto started = kestrune::test::start_app();
    ASSERT_TRUE(started);
    auto& app = *started;
    EXPECT_EQ(app.stop(), 0);
    EXPECT_EQ(open_entries(app.data_root()), std::vector<std::string>{});
    EXPECT_EQ(open_entries(app.app_data_dir()), std::vector<std::string>{});
}

TEST(PrivateFilesE2eTest, PreMadeFilesAndFoldersAreMadeUserOnlyAndEachChangeIsLoggedOnce) {
    TempDir root("kestrune-private-files");
    const fs::path data_root = root.path() / "home" / ".Kestrune";
    const fs::path app_data = root.path() / "data" / "com.kestrune.desktop";
    struct Made {
        fs::path path;
        bool folder;
        mode_t mode;
        mode_t wanted;
    };
    const std::vector<Made> made = {
        {data_root, true, 0755, 0700},
        {data_root / "config.json", false, 0644, 0600},
        {data_root / "local-models", true, 0755, 0700},
        {data_root / "local-models" / "logs", true, 0755, 0700},
        {data_root / "local-models" / "logs" / "server.log", false, 0666, 0600},
        {data_root / "local-models" / "runtime" / "llama-server", false, 0755, 0700},
        {app_data, true, 0775, 0700},
        {app_data / "bridge.json", false, 0644, 0600},
    };
    for (const auto& m : made) {
        if (m.folder) fs::create_directories(m.path);
    }
    write_file(data_root / "config.json", "{}", 0644);
    write_file(data_root / "local-models" / "logs" / "server.log", "line\n", 0666);
    write_file(data_root / "local-models" / "runtime" / "llama-server", "#!/bin/sh\n", 0755);
    write_file(app_data / "bridge.json", "{}", 0644);
    for (const auto& m : made) {
        if (m.folder) {
            ASSERT_EQ(::chmod(m.path.c_str(), m.mode), 0);
        }
    }
    // A link is neither followed nor changed.
    const fs::path outside = root.path() / "outside.txt";
    write_file(outside, "not the app's", 0644);
    fs::create_symlink(outside, data_root / "link-to-outside");

    AppProcessOptions options;
    options.root = root.path();
    options.env["NO_COLOR"] = "1";
    auto first = AppProcess::start(options);
    ASSERT_TRUE(first) << first.error().full_text();
    EXPECT_EQ((*first)->stop(), 0);
    const std::string log = (*first)->output();
    for (const auto& m : made) {
        EXPECT_EQ(mode_of(m.path), m.wanted) << m.path;
        EXPECT_EQ(count_of(log, "path=" + m.path.string() + " "), 1u) << m.path << "\n" << log;
    }
    EXPECT_EQ(mode_of(outside), 0644u);
    EXPECT_EQ(open_entries(data_root), std::vector<std::string>{});
    EXPECT_EQ(open_entries(app_data), std::vector<std::string>{});
    first->reset();

    // A second start finds nothing left to change and says nothing about it.
    auto second = AppProcess::start(options);
    ASSERT_TRUE(second) << second.error().full_text();
    EXPECT_EQ((*second)->stop(), 0);
    EXPECT_EQ((*second)->output().find("made user-only"), std::string::npos) << (*second)->output();
}

}  // namespace
}  // namespace kestrune::test
