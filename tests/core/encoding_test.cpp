#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base64.hpp"
#include "core/digest.hpp"
#include "core/hex.hpp"
#include "core/random.hpp"

namespace kestrune::test {
namespace {

TEST(Base64, IsStandardAndDecodingIsCanonical) {
    struct Case {
        std::string bytes;
        std::string text;
    };
    const std::vector<Case> round = {{"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
                                     {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\xfb\xff\x00", 3), "+/8A"}};
    for (const auto& c : round) {
        EXPECT_EQ(core::base64_encode(c.bytes), c.text);
        auto back = core::base64_decode(c.text);
        ASSERT_TRUE(back) << c.text;
        EXPECT_EQ(*back, c.bytes);
    }
    for (const char* bad : {"Zg", "Zg=", "Zh==", "Zm9=", "Z===", "Zm 9v", "Zm9v\n", "=Zm9", "Zg==Zg==", "Zm-_"}) {
        EXPECT_FALSE(core::base64_decode(bad)) << bad;
    }
}

TEST(Hex, EncodesLowerCaseAndDecodesEitherCase) {
    struct Case {
        std::string bytes;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"", ""}, {std::string("\x00", 1), "00"}, {"\x01\xab\xff", "01abff"}, {"Az", "417a"}};
    for (const auto& c : cases) {
        EXPECT_EQ(core::hex_encode(c.bytes), c.text);
        auto back = core::hex_decode(c.text);
        ASSERT_TRUE(back) << c.text;
        EXPECT_EQ(*back, c.bytes);
    }
    EXPECT_EQ(core::hex_decode("01ABFF"), std::string("\x01\xab\xff"));
    for (const char* bad : {"0", "abc", "zz", "0g", " 0", "+f", "-1", "0x"}) EXPECT_FALSE(core::hex_decode(bad)) << bad;
}

TEST(Digest, Sha256HexMatchesKnownDigest) {
    EXPECT_EQ(core::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(core::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Digest, Sha256BytesAndSha384) {
    EXPECT_EQ(core::hex_encode(core::sha256("abc")), core::sha256_hex("abc"));
    EXPECT_EQ(core::sha256("").size(), 32u);
    const auto d = core::sha384("abc");
    EXPECT_EQ(core::hex_encode(std::string(reinterpret_cast<const char*>(d.data()), d.size())),
              "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7");
}

TEST(Digest, MessagesLongerThanOneBlockMatchThePublishedVectors) {
    // The two-block vectors of FIPS 180-2: the padding spills into a second block.
    EXPECT_EQ(core::sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    const auto d = core::sha384(
        "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrst"
        "nopqrstu");
    EXPECT_EQ(core::hex_encode(std::string(reinterpret_cast<const char*>(d.data()), d.size())),
              "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712fcc7c71a557e2db966c3e9fa91746039");
    EXPECT_EQ(core::sha256_hex(std::string(1000000, 'a')),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Random, KernelBytesFillTheWholeBufferAndDifferFromDrawToDraw) {
    std::string a(64, '\0'), b(64, '\0');
    ASSERT_TRUE(core::fill_random(a.data(), a.size()));
    ASSERT_TRUE(core::fill_random(b.data(), b.size()));
    EXPECT_NE(a, b);
    // The tail is written too: sixteen zero bytes from the generator would be a 1 in 2^128 draw.
    EXPECT_NE(a.substr(48), std::string(16, '\0'));
    EXPECT_NE(b.substr(48), std::string(16, '\0'));
}

}  // namespace
}  // namespace kestrune::test
