/*
 * Runs real shell commands through the tool and checks the JSON output, the error text and the
 * failure record it returns. A finished command yields an output object even when its exit code is
 * not zero, while a refusal, a failed start or a time-out yields an empty object and an error.
 * Side effects on disk, a marker file and a pid file, show whether a command started and whether
 * its processes ended. The tests therefore depend on a POSIX shell and, for the time-out, on
 * /proc.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "core/failure.hpp"
#include "support/temp_dir.hpp"
#include "support/workspace_root.hpp"
#include "tools/shell.hpp"
#include "workspace_tool_fixture.hpp"

namespace kestrune::tools::shell_test {

namespace fs = std::filesystem;
using nlohmann::json;

class ShellTest : public WorkspaceToolTest {
protected:
    ShellTest() : WorkspaceToolTest("kestrune-shell", "ws") {}
    void SetUp() override {
        fs::create_directories(root / "sub");
        fs::create_directories(outer / "sibling");
    }
    // Uses the fixture's context, so commands run in the workspace root unless cwd says otherwise.
    // The test without a workspace calls the tool directly.
    ToolOutput run(const json& args) const { return tool->execute(args, context); }
    ToolPtr tool = make_shell_exec_tool();
};

TEST_F(ShellTest, ExitCodesAndOutput) {
    struct Case {
        json args;
        int exit_code;
        std::string stdout_text;
        std::string stderr_text;
        std::string cwd;
    };
    // Byte 0xFF is not valid UTF-8 and comes back as the three-byte replacement character. A shell
    // ended by a signal reports 128 plus its number, so SIGTERM gives 143. Arguments of the wrong
    // type do not fail the call: the number in B is dropped, an env that is no object is ignored,
    // and a text or negative timeout_ms still lets the command finish. Upper-case RM passes the
    // pattern check and then fails as an unknown command.
    const Case cases[] = {
        {{{"command", "echo hi; echo err >&2"}}, 0, "hi\n", "err\n", "."},
        {{{"command", "echo out; exit 3"}}, 3, "out\n", "", "."},
        {{{"command", "pwd"}, {"cwd", "sub"}}, 0, (root / "sub").string() + "\n", "", "sub"},
        {{{"command", "printf '\\377ok'"}}, 0, "\xEF\xBF\xBDok", "", "."},
        {{{"command", "kill -TERM $$"}}, 128 + SIGTERM, "", "", "."},
        {{{"command", "echo \"$A|$B\""}, {"env", {{"A", "text"}, {"B", 7}}}}, 0, "text|\n", "", "."},
        {{{"command", "echo \"$A\""}, {"env", "A=1"}}, 0, "\n", "", "."},
        {{{"command", "echo x"}, {"timeout_ms", "5"}}, 0, "x\n", "", "."},
        {{{"command", "echo x"}, {"timeout_ms", -1}}, 0, "x\n", "", "."},
        {{{"command", "RM -RF /tmp/nothing-here-at-all"}}, 127, "", "", "."},
    };
    for (const auto& c : cases) {
        auto out = run(c.args);
        const json& o = *out.output;
        // This has to stop the test first, because reading a missing key from a const json object
        // is undefined behaviour.
        ASSERT_TRUE(o.is_object() && o.contains("exit_code")) << c.args.dump() << ": " << out.error.value_or("");
        EXPECT_EQ(o["exit_code"], c.exit_code) << c.args.dump();
        EXPECT_EQ(o["stdout"], c.stdout_text) << c.args.dump();
        // For 127 the shell words its own message, which differs between shells, so stderr is not
        // compared.
        if (c.exit_code != 127) {
            EXPECT_EQ(o["stderr"], c.stderr_text) << c.args.dump();
        }
        EXPECT_EQ(o["command"], c.args["command"]);
        EXPECT_EQ(o["cwd"], c.cwd);
        EXPECT_EQ(out.success, c.exit_code == 0);
        if (c.exit_code == 0) {
            EXPECT_FALSE(out.error.has_value());
        } else {
            EXPECT_EQ(out.error.value_or(""), "exit code: " + std::to_string(c.exit_code));
        }
    }
}

TEST_F(ShellTest, OutputIsCutAt50000Bytes) {
    struct Case {
        std::string command;
        std::string expected;
    };
    const std::string exact(50000, 'a');
    // The limit applies to the text before the suffix: exactly 50000 bytes pass unchanged, and
    // 70000 become 50000 plus the suffix.
    const Case cases[] = {
        {"head -c 50000 /dev/zero | tr '\\0' a", exact},
        {"head -c 70000 /dev/zero | tr '\\0' a", exact + "... (truncated)"},
        // 'a' then 25000 two-byte characters: byte 50000 falls inside the last one kept.
        {"printf a; i=0; while [ $i -lt 25000 ]; do printf '\\303\\251'; i=$((i+1)); done",
         "a" + [] {
             std::string s;
             // One byte plus 24999 pairs makes 49999. Another pair would end at 50001, so that
             // character is dropped whole instead of being split.
             for (int i = 0; i < 24999; ++i) s += "\xC3\xA9";
             return s;
         }() + "... (truncated)"},
    };
    for (const auto& c : cases) {
        auto out = run({{"command", c.command}});
        ASSERT_TRUE(out.success) << out.error.value_or("");
        EXPECT_EQ((*out.output)["stdout"].get<std::string>(), c.expected) << c.command;
    }
}

TEST_F(ShellTest, RefusalsStartNothing) {
    struct Case {
        json args;
        std::string error;
    };
    const std::string marker = (root / "started").string();
    // Each dangerous command touches the marker first, so the file would appear if a shell ran
    // even the first part. Patterns match as substrings: rm -rf /tmp/some/folder is caught by "rm
    // -rf /". A command that is not a string counts as empty.
    const Case cases[] = {
        {json::object(), "empty command"},
        {{{"command", ""}}, "empty command"},
        {{{"command", 42}}, "empty command"},
        {{{"command", "touch " + marker + "; rm -rf /tmp/some/folder"}}, "dangerous command pattern detected: rm -rf /"},
        {{{"command", "touch " + marker + "; rm -rf ~/x"}}, "dangerous command pattern detected: rm -rf ~"},
        {{{"command", "touch " + marker + "; :(){ :|:& };:"}}, "dangerous command pattern detected: :(){ :|:& };:"},
        {{{"command", "touch " + marker + "; mkfs.ext4 /dev/null"}}, "dangerous command pattern detected: mkfs"},
        {{{"command", "touch " + marker + "; dd if=/dev/zero of=/dev/null"}},
         "dangerous command pattern detected: dd if=/dev/zero of="},
        {{{"command", "touch " + marker + "; echo > /dev/sda"}}, "dangerous command pattern detected: > /dev/sda"},
        {{{"command", "touch " + marker + "; chmod -R 777 /"}}, "dangerous command pattern detected: chmod -R 777 /"},
        {{{"command", "touch " + marker}, {"cwd", "../sibling"}}, "path outside workspace: ../sibling"},
    };
    for (const auto& c : cases) {
        auto out = run(c.args);
        EXPECT_FALSE(out.success);
        EXPECT_EQ(*out.output, json::object());
        EXPECT_EQ(out.error.value_or(""), c.error);
        // What failed, for the page: the refusal's code, with the pattern a dangerous command matched.
        ASSERT_TRUE(out.failure.has_value()) << c.error;
        const std::string code(core::as_str(out.failure->code));
        if (c.error == "empty command") {
            EXPECT_EQ(code, "tool_empty_command");
        }
        if (c.error.starts_with("dangerous")) {
            EXPECT_EQ(code, "tool_dangerous_command");
            EXPECT_EQ("dangerous command pattern detected: " +
                          std::get<std::string>(*out.failure->value(core::FailureValue::pattern)),
                      c.error);
        }
        if (c.error.starts_with("path outside")) {
            EXPECT_EQ(code, "tool_outside_workspace");
        }
    }
    EXPECT_FALSE(fs::exists(marker));

    // The missing folder lies inside the workspace, so the path check lets it through and the
    // start itself fails. The marker path is absolute, so it would show a command run from any
    // folder. Just the start of the error is compared, since the rest holds the cause.
    auto missing = run({{"command", "touch " + marker}, {"cwd", "no-such-folder"}});
    EXPECT_FALSE(missing.success);
    EXPECT_EQ(*missing.output, json::object());
    EXPECT_EQ(missing.error.value_or("").rfind("failed to spawn command: ", 0), 0u) << missing.error.value_or("");
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(ShellTest, TimeOutEndsTheWholeProcessGroup) {
    // The grandchild writes its pid and sleeps; after the time-out it must be gone.
    const fs::path pid_file = root / "grandchild.pid";
    // exec replaces the inner shell with sleep under the same pid, so the number in the file is
    // that of the sleeping process. The outer shell waits, which keeps the command running until
    // the time-out.
    auto out = run({{"command", "sh -c 'echo $$ > grandchild.pid; exec sleep 30' & wait"}, {"timeout_ms", 1000}});
    EXPECT_FALSE(out.success);
    EXPECT_EQ(*out.output, json::object());
    EXPECT_EQ(out.error.value_or(""), "command timed out after 1000ms");
    ASSERT_TRUE(out.failure.has_value());
    // The text gives milliseconds while the failure record gives seconds, so 1000 becomes 1.
    EXPECT_EQ(core::failure_json(*out.failure), (json{{"code", "tool_timed_out"}, {"values", {{"seconds", 1}}}}));
    std::ifstream in(pid_file);
    pid_t pid = 0;
    ASSERT_TRUE(in >> pid);
    ASSERT_GT(pid, 0);
    // The group was signalled before run returned; an orphan may linger briefly as a zombie
    // until init reaps it, which counts as ended.
    auto alive = [pid] {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(stat, line)) return false;
        // The process name stands in parentheses and may contain some itself, so the last one is
        // searched for. In "4242 (sleep) S 1" it is at index 11, and the state letter follows at
        // 13.
        auto close = line.rfind(')');
        return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
    };
    // One second of time-out plus ten of polling stays well below the 30-second sleep, so the
    // process cannot pass this check by ending on its own.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (alive() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(alive()) << "grandchild " << pid << " survived the time-out";

    // Zero is a real limit that expires at once, not a way to switch the time-out off.
    auto zero = run({{"command", "sleep 5"}, {"timeout_ms", 0}});
    EXPECT_FALSE(zero.success);
    EXPECT_EQ(zero.error.value_or(""), "command timed out after 0ms");
}

TEST_F(ShellTest, WithoutWorkspaceTheCwdArgumentIsOnlyEchoed) {
    ToolContext none;
    // With no root to resolve against, cwd is neither checked nor used: the command runs in the
    // process's own folder, although somewhere/else is what the output reports.
    auto out = tool->execute({{"command", "pwd"}, {"cwd", "somewhere/else"}}, none);
    ASSERT_TRUE(out.success) << out.error.value_or("");
    EXPECT_EQ((*out.output)["stdout"], fs::current_path().string() + "\n");
    EXPECT_EQ((*out.output)["cwd"], "somewhere/else");
}

}  // namespace kestrune::tools::shell_test
