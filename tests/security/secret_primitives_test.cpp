#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/hex.hpp"
#include "security/constant_time.hpp"
#include "security/pbkdf2.hpp"

namespace kestrune::test {
namespace {

TEST(Pbkdf2, MatchesPublishedSha256Vectors) {
    struct Case {
        std::string secret;
        std::string salt;
        int iterations;
        std::size_t length;
        std::string hex;
    };
    const std::vector<Case> cases = {
        {"password", "salt", 1, 32, "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b"},
        {"password", "salt", 2, 32, "ae4d0c95af6b46d32d0adff928f06dd02a303f8ef3c251dfd6e2d85a95474c43"},
        {"password", "salt", 4096, 32, "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a"},
        {"password", "salt", 1, 16, "120fb6cffcf8b32c43e7225256c4f837"},
    };
    for (const auto& c : cases) {
        auto key = security::pbkdf2_sha256(c.secret, c.salt, c.iterations, c.length);
        ASSERT_TRUE(key) << c.iterations;
        EXPECT_EQ(core::hex_encode(*key), c.hex) << c.iterations;
    }
    // Salt bytes are taken as they are, zeros included.
    EXPECT_NE(security::pbkdf2_sha256("p", std::string("a\0b", 3), 1, 32), security::pbkdf2_sha256("p", "a", 1, 32));
}

TEST(ConstantTimeEqual, ComparesWholeBuffers) {
    struct Case {
        std::string a;
        std::string b;
        bool equal;
    };
    const std::vector<Case> cases = {
        {"", "", true},
        {"a", "", false},
        {"", "a", false},
        {"abc", "abc", true},
        {"abc", "abd", false},
        {"abc", "ab", false},
        {std::string("a\0b", 3), std::string("a\0c", 3), false},
    };
    for (const auto& c : cases) EXPECT_EQ(security::constant_time_equal(c.a, c.b), c.equal) << c.a << "|" << c.b;
}

}  // namespace
}  // namespace kestrune::test
