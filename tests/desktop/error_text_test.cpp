#include <gtest/gtest.h>

#include <system_error>

#include "desktop/error_text.hpp"

namespace kestrune::desktop {
namespace {

struct TrimCase {
    std::string input;
    std::string expected;
};

class TrimRepeatedSuffix : public ::testing::TestWithParam<TrimCase> {};

TEST_P(TrimRepeatedSuffix, CutsOnlyRepeatedTails) {
    EXPECT_EQ(trim_repeated_error_suffix(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TrimRepeatedSuffix,
    ::testing::Values(TrimCase{"a: b", "a: b"},
                      TrimCase{"failed to open file: disk full: disk full", "failed to open file: disk full"},
                      TrimCase{"x: x: x", "x"},
                      TrimCase{"db error: locked: locked: locked", "db error: locked"},
                      TrimCase{"prefix: a: b: a: b", "prefix: a: b"},
                      TrimCase{"load failed: timeout: load failed: timeout", "load failed: timeout"},
                      TrimCase{"a: b: a", "a: b: a"},
                      TrimCase{"a: a: b", "a: a: b"},
                      TrimCase{"abc: bc", "abc"},
                      TrimCase{"error: ", "error: "},
                      TrimCase{"x:: x", "x:: x"},
                      TrimCase{"\xC3\xA9: \xC3\xA9", "\xC3\xA9"},
                      TrimCase{"no separator here", "no separator here"},
                      TrimCase{"", ""},
                      TrimCase{"Abc: abc", "Abc: abc"}));

TEST(CommandErrorText, WritesTheWholeChainThenTrims) {
    core::Error e("read config");
    e.add_cause("permission denied").add_cause("permission denied");
    EXPECT_EQ(command_error_text(e), "read config: permission denied");

    core::Error chained = core::Error("disk full").context("failed to write a.txt");
    EXPECT_EQ(command_error_text(chained), "failed to write a.txt: disk full");
}

TEST(CommandErrorText, StoreFileAndPlainErrorsComeOutAsTheirMessage) {
    EXPECT_EQ(db_error_text(core::Error("database is locked: database is locked", 5)), "database is locked");
    EXPECT_EQ(io_error_text(std::make_error_code(std::errc::no_such_file_or_directory)), "No such file or directory");
    EXPECT_EQ(io_error_text(core::Error("open a: No such file or directory: No such file or directory")),
              "open a: No such file or directory");
    EXPECT_EQ(display_error_text("bad input: input"), "bad input");
    EXPECT_EQ(display_error_text("plain message"), "plain message");
}

}  // namespace
}  // namespace kestrune::desktop
