#include <gtest/gtest.h>

#include <string>

#include "core/ignore_error.hpp"
#include "core/log.hpp"

namespace kestrune::test {
namespace {

TEST(IgnoreError, LogsAFailureWithItsReasonAndNothingForSuccess) {
    std::string lines;
    core::log::install_capture({.filter_env = std::string("info"), .color = false}, &lines);

    core::ignore_error(core::Result<int>(7), "never logged");
    core::ignore_error(core::Status(core::ok()), "never logged either");
    EXPECT_EQ(lines, "");

    core::ignore_error(core::Status(core::fail(core::Error("disk full").add_cause("write failed"))),
                       "usage record not saved; the answer stands");
    core::log::uninstall();

    EXPECT_NE(lines.find(" WARN kestrune_core::ignored_error: usage record not saved; the answer stands error="),
              std::string::npos)
        << lines;
    EXPECT_NE(lines.find("disk full"), std::string::npos) << lines;
    EXPECT_NE(lines.find("write failed"), std::string::npos) << lines;
    EXPECT_EQ(lines.find("never logged"), std::string::npos) << lines;
}

}  // namespace
}  // namespace kestrune::test
