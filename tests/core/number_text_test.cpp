// Unsigned numbers read from program output and system files, and the streamed file digest.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

#include "core/digest.hpp"
#include "core/number_text.hpp"
#include "support/temp_dir.hpp"

namespace kestrune::core {
namespace {

TEST(NumberText, ReadsDigitsWithAnOptionalPlusBetweenBlanksAndNothingElse) {
    struct Case {
        std::string text;
        std::optional<uint64_t> expected;
    };
    const Case cases[] = {
        {" 17179869184 \n", 17179869184ull},
        {"+5", 5},
        {"\t0", 0},
        {"18446744073709551615", 18446744073709551615ull},
        {"18446744073709551616", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"-5", std::nullopt},
        {"5 GB", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"++5", std::nullopt},
        {"1_000", std::nullopt},
        {"\xE3\x80\x80" "42\xE3\x80\x80", 42},  // ideographic spaces are white space too
    };
    for (const auto& c : cases) EXPECT_EQ(parse_u64_text(c.text), c.expected) << '"' << c.text << '"';
}

TEST(NumberText, TheBoundedFormRefusesValuesAboveItsMaximumAndSkipsNoBlanks) {
    EXPECT_EQ(parse_decimal_u64("65535", 65535), 65535u);
    EXPECT_EQ(parse_decimal_u64("65536", 65535), std::nullopt);
    EXPECT_EQ(parse_decimal_u64(" 5"), std::nullopt);
}

TEST(FileDigest, MatchesTheDigestOfTheWholeContentAndGivesNothingForAnUnreadableFile) {
    test::TempDir dir("kestrune-digest");
    const auto write = [&](const std::string& name, const std::string& bytes) {
        std::ofstream(dir.path() / name, std::ios::binary) << bytes;
        return dir.path() / name;
    };
    EXPECT_EQ(sha256_file_hex(write("empty", "")), sha256_hex(""));
    // Longer than one read, and not a multiple of it.
    std::string big(3 * (1 << 20) + 17, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + 7);
    EXPECT_EQ(sha256_file_hex(write("big", big)), sha256_hex(big));
    EXPECT_EQ(sha256_file_hex(dir.path() / "absent"), std::nullopt);
    EXPECT_EQ(sha256_file_hex(dir.path()), std::nullopt);  // a folder cannot be read as a file
}

}  // namespace
}  // namespace kestrune::core
