#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/date_time.hpp"

namespace kestrune::core {
namespace {

TEST(DateTime, Rfc3339Forms) {
    struct Case {
        std::string text;
        std::optional<int64_t> ms;
    };
    const std::vector<Case> cases = {
        {"1970-01-01T00:00:00Z", 0},
        {"2024-05-01T12:30:00Z", 1714566600000},
        {"2024-05-01t12:30:00z", 1714566600000},
        {"2024-05-01 12:30:00Z", 1714566600000},
        {"2024-05-01T14:30:00+02:00", 1714566600000},
        {"2024-05-01T10:00:00-02:30", 1714566600000},
        {"2024-05-01T12:30:00.25Z", 1714566600250},
        {"2024-05-01T12:30:00.123456789Z", 1714566600123},
        {"1969-12-31T23:59:59Z", -1000},
        {"2024-02-29T00:00:00Z", 1709164800000},
        {"2016-12-31T23:59:60Z", 1483228800000},
        {"2023-02-29T00:00:00Z", std::nullopt},
        {"2024-05-01T12:30:00", std::nullopt},
        {"2024-05-01", std::nullopt},
        {"2024-05-01T24:00:00Z", std::nullopt},
        {"2024-13-01T00:00:00Z", std::nullopt},
        {"2024-05-01T12:30:00.Z", std::nullopt},
        {"2024-05-01T12:30:00+0200", std::nullopt},
        {"2024-05-01T12:30:00Z ", std::nullopt},
        {"2024-5-01T12:30:00Z", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_rfc3339_ms(c.text), c.ms) << c.text;
}

}  // namespace
}  // namespace kestrune::core
