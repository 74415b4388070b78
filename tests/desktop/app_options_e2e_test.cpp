// The real binary's command line and its log file: --help, -h and --version answer and exit
// without touching the disk, anything else is a one-line usage error; a run writes its log to
// $XDG_STATE_HOME/kestrune (by default ~/.local/state/kestrune), user-only and without secrets.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "core/log_file.hpp"
#include "desktop/app_log.hpp"
#include "platform/process.hpp"
#include "support/app_process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace kestrune::test {
namespace {

namespace fs = std::filesystem;
namespace proc = platform::process;

unsigned options_mode_of(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

using kestrune::test::read_file;

std::vector<std::string> everything_under(const fs::path& root) {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(root)) found.push_back(entry.path().string());
    return found;
}

TEST(AppOptionsE2E, HelpVersionAndBadArgumentsAnswerWithoutStartingOrWritingAnything) {
    const char* binary = std::getenv("KESTRUNE_BIN");
    if (!binary) GTEST_SKIP() << "KESTRUNE_BIN is not set";
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::vector<std::string> in_stdout;
        std::string stderr_text;  // exact
    };
    const std::vector<std::string> usage = {"Usage: kestrune [--help | --version]",
                                            "KESTRUNE_PORT",
                                            "KESTRUNE_HEADLESS",
                                            "KESTRUNE_HUB_URL",
                                            "KESTRUNE_RELEASES_URL",
                                            "KESTRUNE_RUN",
                                            "SPDLOG_LEVEL",
                                            "NO_COLOR",
                                            "XDG_STATE_HOME",
                                            "DBUS_SESSION_BUS_ADDRESS"};
    const std::vector<Case> cases = {
        {{"--help"}, 0, usage, ""},
        {{"-h"}, 0, usage, ""},
        {{"--version"}, 0, {"Kestrune 0.1.0\n"}, ""},
        {{"--verbose"}, 2, {}, "kestrune: unknown option '--verbose' (see kestrune --help)\n"},
        {{"notes.txt"}, 2, {}, "kestrune: unexpected argument 'notes.txt' (see kestrune --help)\n"},
        {{"--help", "--now"}, 2, {}, "kestrune: unknown option '--now' (see kestrune --help)\n"},
        {{"--version", "x"}, 2, {}, "kestrune: unexpected argument 'x' (see kestrune --help)\n"},
        // Answering options together: the first one answers.
        {{"--help", "--version"}, 0, usage, ""},
        {{"--version", "--help"}, 0, {"Kestrune 0.1.0\n"}, ""},
        {{"-h", "-h"}, 0, usage, ""},
        {{"--version", "--help", "--now"}, 2, {}, "kestrune: unknown option '--now' (see kestrune --help)\n"},
    };
    for (const auto& c : cases) {
        TempDir root("kestrune-options");
        for (const char* dir : {"home", "run"}) fs::create_directories(root.path() / dir);
        proc::Spec spec;
        spec.program = binary;
        spec.args = c.args;
        // A display and a session bus too: the answer comes before any of them is looked at.
        spec.env = {{"HOME", (root.path() / "home").string()},
                    {"XDG_DATA_HOME", (root.path() / "data").string()},
                    {"XDG_STATE_HOME", (root.path() / "state").string()},
                    {"XDG_RUNTIME_DIR", (root.path() / "run").string()},
                    {"DISPLAY", ":99"},
                    {"KESTRUNE_PORT", "0"}};
        spec.timeout = std::chrono::seconds(60);
        auto out = proc::run(spec);
        ASSERT_TRUE(out) << out.error().full_text();
        const std::string name = c.args.front();
        EXPECT_EQ(out->exit_code, c.exit_code) << name << "\n" << out->stdout << out->stderr;
        for (const auto& text : c.in_stdout)
            EXPECT_NE(out->stdout.find(text), std::string::npos) << name << ": " << text;
        if (c.exit_code != 0) {
            EXPECT_EQ(out->stdout, "") << name;
        }
        EXPECT_EQ(out->stderr, c.stderr_text) << name;
        EXPECT_EQ(out->stdout.find("is running at"), std::string::npos) << name;
        // The help says what the default log filter means, not a filter naming no target of ours.
        if (c.in_stdout == usage) {
            EXPECT_NE(out->stdout.find("level info and above for every target"), std::string::npos) << out->stdout;
            EXPECT_EQ(out->stdout.find("zuv"), std::string::npos) << out->stdout;
        }
        if (c.args.size() > 1 && c.exit_code == 0 && c.args.front() == "--version") {
            EXPECT_EQ(out->stdout, "Kestrune 0.1.0\n");
        }
        // Nothing was created: no data folder, no application folder, no log, no lock.
        const std::vector<std::string> expected = {(root.path() / "home").string(), (root.path() / "run").string()};
        auto found = everything_under(root.path());
        std::sort(found.begin(), found.end());
        EXPECT_EQ(found, expected) << name;
    }
}

// An answer that cannot be written (standard output on a full device, or closed) is a failure
// with its reason on standard error, not a success.
TEST(AppOptionsE2E, AnAnswerThatCannotBeWrittenFails) {
    const char* binary = std::getenv("KESTRUNE_BIN");
    if (!binary) GTEST_SKIP() << "KESTRUNE_BIN is not set";
    struct Case {
        const char* option;
        const char* redirect;
        const char* reason;
    };
    const Case cases[] = {
        {"--version", "> /dev/full", "No space left on device"},
        {"--help", "> /dev/full", "No space left on device"},
        {"--version", ">&-", "Bad file descriptor"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.option) + " " + c.redirect);
        proc::Spec spec;
        spec.program = "/bin/sh";
        spec.args = {"-c", std::string("exec \"$0\" \"$1\" ") + c.redirect, binary, c.option};
        spec.timeout = std::chrono::seconds(60);
        auto out = proc::run(spec);
        ASSERT_TRUE(out) << out.error().full_text();
        EXPECT_EQ(out->exit_code, 1) << out->stderr;
        EXPECT_EQ(out->stderr, std::string("kestrune: cannot write to standard output: ") + c.reason + "\n");
    }
}

TEST(AppOptionsE2E, ARunLogsToAUserOnlyFileInTheStateFolder) {
    if (!std::getenv("KESTRUNE_BIN")) GTEST_SKIP() << "KESTRUNE_BIN is not set";
    for (const bool xdg : {false, true}) {
        TempDir root("kestrune-log");
        AppProcessOptions options;
        options.root = root.path();
        options.env.emplace("NO_COLOR", "");
        if (xdg) {
            options.env.emplace("XDG_STATE_HOME", (root.path() / "state").string());
        } else {
            options.env_remove.push_back("XDG_STATE_HOME");
        }
        auto app = AppProcess::start(options);
        ASSERT_TRUE(app) << app.error().full_text();
        const fs::path folder =
            xdg ? root.path() / "state" / "kestrune" : (*app)->home() / ".local" / "state" / "kestrune";
        const fs::path file = folder / "kestrune.log";
        ASSERT_TRUE(fs::exists(file)) << file;
        EXPECT_EQ(options_mode_of(folder), 0700u);
        EXPECT_EQ(options_mode_of(file), 0600u);
        const std::string text = read_file(file);
        EXPECT_NE(text.find(" INFO kestrune_desktop_lib: Kestrune starting version=0.1.0"), std::string::npos) << text;
        // Colour goes to a terminal only: not into the test's pipe, never into the file.
        EXPECT_EQ((*app)->output().find("\x1b["), std::string::npos);
        EXPECT_EQ(text.find('\x1b'), std::string::npos);
        EXPECT_EQ((*app)->stop(), 0);
        EXPECT_NE(read_file(file).find("Kestrune exiting"), std::string::npos);
    }
}

// The application's log settings, installed for real into a temporary state folder: secrets in a
// message or a field are masked in the file (and on standard output), and the file rotates by
// size while the last lines stay readable in order across the rotation.
TEST(AppLogFile, SecretsAreMaskedAndTheFileRotatesKeepingTheLastLines) {
    TempDir root("kestrune-logfile");
    ScopedEnv env;
    env.set("XDG_STATE_HOME", (root.path() / "state").string());
    const fs::path folder = root.path() / "state" / "kestrune";
    EXPECT_EQ(desktop::app_log_file(root.path() / "home"), folder / "kestrune.log");
    env.unset("XDG_STATE_HOME");
    EXPECT_EQ(desktop::app_log_file(root.path() / "home"),
              root.path() / "home" / ".local" / "state" / "kestrune" / "kestrune.log");
    env.set("XDG_STATE_HOME", "relative/state");
    EXPECT_EQ(desktop::app_log_file(root.path() / "home"),
              root.path() / "home" / ".local" / "state" / "kestrune" / "kestrune.log");
    env.set("XDG_STATE_HOME", (root.path() / "state").string());

    core::log::uninstall();
    std::string error;
    ASSERT_TRUE(core::log::install({std::string("info"), true}, &error)) << error;
    // The application's settings, with a small file so that it rotates.
    EXPECT_EQ(desktop::start_app_log(root.path() / "home"), "");
    ASSERT_EQ(core::log::file_path(), folder / "kestrune.log");
    ASSERT_TRUE(core::log::start_file_output({folder / "kestrune.log", 4096, 2}, &error)) << error;

    for (int i = 0; i < 200; ++i) core::log::info("kestrune_test", "line", {{"n", i}});
    const auto last = core::log::recent_file_lines(60);
    core::log::warn("kestrune_test", "request failed: authorization: Bearer sk-live-abcdef123456",
                    {{"url", "https://api.example.com/v1?key=AIzaSecretValue99"}, {"api_key", "sk-field-secret-77"}});
    core::log::uninstall();

    std::string all;
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder)) {
        files.push_back(entry.path());
        all += read_file(entry.path());
        EXPECT_EQ(options_mode_of(entry.path()), 0600u) << entry.path();
    }
    EXPECT_EQ(options_mode_of(folder), 0700u);
    // The current file and at most two older ones, without colour codes although the terminal has them.
    EXPECT_GE(files.size(), 2u);
    EXPECT_LE(files.size(), 3u);
    EXPECT_EQ(all.find('\x1b'), std::string::npos);
    for (const char* secret : {"sk-live-abcdef123456", "AIzaSecretValue99", "sk-field-secret-77"})
        EXPECT_EQ(all.find(secret), std::string::npos) << secret;
    EXPECT_NE(all.find("request failed: authorization: "), std::string::npos) << all.substr(0, 400);

    // The last lines, oldest first, across the rotation.
    ASSERT_EQ(last.size(), 60u);
    for (int k = 0; k < 60; ++k)
        EXPECT_NE(last[static_cast<size_t>(k)].find(" line n=" + std::to_string(140 + k)), std::string::npos)
            << last[static_cast<size_t>(k)];
}

}  // namespace
}  // namespace kestrune::test
