// The brand icon sanitiser: what it keeps, what it drops, how it writes the result, its limits
// and its error texts.
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <string>
#include <vector>

#include "core/digest.hpp"
#include "security/svg_sanitizer.hpp"

namespace svg_sanitizer_test {

namespace sec = kestrune::security;

std::string independent_sha256(const std::string& text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    std::string out;
    char buf[3];
    for (unsigned char b : digest) {
        std::snprintf(buf, sizeof buf, "%02x", b);
        out += buf;
    }
    return out;
}

TEST(SvgSanitizer, KeepsDrawingAndDropsEverythingActive) {
    const std::string input =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE svg PUBLIC \"-//W3C//DTD SVG 1.1//EN\" \"http://www.w3.org/Graphics/SVG/1.1/DTD/svg11.dtd\" "
        "[ <!ENTITY x \"<y>\"> ]>\n"
        "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 24 24\" fill=\"currentColor\" "
        "onclick=\"alert(1)\" style=\"color:red\">\n"
        "  <!-- a comment with <svg> inside -->\n"
        "  <script type=\"text/javascript\"><![CDATA[ alert(1) ]]><path d=\"M9 9\"/></script>\n"
        "  <title>Brand</title>\n"
        "  <g transform=\"scale(2)\">\n"
        "    <path d=\"M0 0h24\" href=\"#x\" xlink:href=\"#y\" fill=\"javascript:alert(1)\"/>\n"
        "    <circle cx=\"12\" cy=\"12\" r=\"4\" stroke=\"url(DATA:image/png;base64,AAA)\"></circle>\n"
        "  </g>\n"
        "</svg>\n";
    auto out = sec::sanitize_svg_icon(input);
    ASSERT_TRUE(out) << out.error().full_text();
    EXPECT_EQ(out->svg,
              "<svg viewBox=\"0 0 24 24\" fill=\"currentColor\">\n"
              "  <g transform=\"scale(2)\">\n"
              "    <path d=\"M0 0h24\"/>\n"
              "    <circle cx=\"12\" cy=\"12\" r=\"4\">\n"
              "    </circle>\n"
              "  </g>\n"
              "</svg>");
    EXPECT_EQ(out->hash, independent_sha256(out->svg));
    EXPECT_EQ(out->hash.size(), 64u);
}

TEST(SvgSanitizer, SingleQuotedValueCannotOpenNewAttributes) {
    // A value quoted with ' may hold '"'; written between double quotes unescaped it would end
    // the value and start an event handler in the page.
    auto out = sec::sanitize_svg_icon("<svg viewBox='0 0 24 24' fill='x\" onload=\"alert(1)'><path d='M0 0'/></svg>");
    ASSERT_TRUE(out) << out.error().full_text();
    EXPECT_EQ(out->svg,
              "<svg viewBox=\"0 0 24 24\" fill=\"x&quot; onload=&quot;alert(1)\">\n"
              "  <path d=\"M0 0\"/>\n"
              "</svg>");
    // Read again, the output has exactly the attributes that were kept.
    auto again = sec::sanitize_svg_icon(out->svg);
    ASSERT_TRUE(again) << again.error().full_text();
    EXPECT_EQ(again->svg, out->svg);
    EXPECT_EQ(out->svg.find("\" onload=\""), std::string::npos);
}

TEST(SvgSanitizer, ValuesAreWrittenAsTheyStoodInTheSource) {
    auto out = sec::sanitize_svg_icon("<svg VIEWBOX=\"0 0 24 24\" fill=\"&#x41;&amp;&lt;\" oNcLiCk=\"x\" STYLE=\"a\"/>");
    ASSERT_TRUE(out) << out.error().full_text();
    EXPECT_EQ(out->svg, "<svg VIEWBOX=\"0 0 24 24\" fill=\"&#x41;&amp;&lt;\"/>");
}

TEST(SvgSanitizer, AttributeLengthLimitsApplyToTheSourceValue) {
    struct Case {
        std::string name;
        std::string attribute;
        bool kept;
    };
    const std::string quotes512(512, '"');
    const std::vector<Case> cases{
        {"d at 2048", "d=\"" + std::string(2048, '1') + "\"", true},
        {"d at 2049", "d=\"" + std::string(2049, '1') + "\"", false},
        {"fill at 512", "fill=\"" + std::string(512, 'a') + "\"", true},
        {"fill at 513", "fill=\"" + std::string(513, 'a') + "\"", false},
        // 512 source bytes that grow to 3072 when escaped are still within the limit.
        {"escaped growth", "fill='" + quotes512 + "'", true},
        {"points at 513", "points=\"" + std::string(513, '2') + "\"", false},
    };
    for (const auto& c : cases) {
        auto out = sec::sanitize_svg_icon("<svg viewBox=\"0 0 1 1\"><path " + c.attribute + "/></svg>");
        ASSERT_TRUE(out) << c.name << ": " << out.error().full_text();
        const bool has_attribute = out->svg.find("<path/>") == std::string::npos;
        EXPECT_EQ(has_attribute, c.kept) << c.name << ": " << out->svg.substr(0, 80);
    }
}

TEST(SvgSanitizer, AllowedElementsAreExactNames) {
    struct Case {
        const char* name;
        bool allowed;
    };
    const std::vector<Case> cases{{"svg", true},      {"path", true},     {"g", true},         {"circle", true},
                                  {"rect", true},     {"line", true},     {"polyline", true},  {"polygon", true},
                                  {"SVG", false},     {"Path", false},    {"svg:path", false}, {"script", false},
                                  {"image", false},   {"use", false},     {"text", false},     {"", false}};
    for (const auto& c : cases) EXPECT_EQ(sec::is_allowed_svg_element(c.name), c.allowed) << c.name;
}

TEST(SvgSanitizer, SkippedElementsTakeTheirWholeContentWithThem) {
    auto out = sec::sanitize_svg_icon(
        "<svg><foreignObject><svg><path d=\"M0\"/></svg></foreignObject>"
        "<svg:g><path d=\"M2\"/></svg:g><rect width=\"1\"/><path d=\"M1\"/></svg>");
    ASSERT_TRUE(out) << out.error().full_text();
    EXPECT_EQ(out->svg, "<svg>\n  <rect width=\"1\"/>\n  <path d=\"M1\"/>\n</svg>");
}

TEST(SvgSanitizer, SizeLimitAndEmptyResults) {
    struct Case {
        std::string name;
        std::string input;
        std::string error;
    };
    std::string exact(sec::kSvgMaxInputBytes, ' ');
    exact.replace(0, 6, "<svg/>");
    const std::vector<Case> cases{
        {"one byte over", std::string(16385, ' '), "svg exceeds size limit (16385 > 16384 bytes)"},
        {"at the limit", exact, ""},
        {"only a comment", "<!-- nothing here -->", "svg produced no output"},
        {"empty", "", "svg produced no output"},
        {"only text", "  hello  ", "svg produced no output"},
        {"only a script", "<script>alert(1)</script>", "svg produced no output"},
        {"prefixed root", "<svg:svg><path d=\"M0\"/></svg:svg>", "svg produced no output"},
    };
    for (const auto& c : cases) {
        auto out = sec::sanitize_svg_icon(c.input);
        if (c.error.empty()) {
            ASSERT_TRUE(out) << c.name << ": " << out.error().full_text();
            EXPECT_EQ(out->svg, "<svg/>") << c.name;
        } else {
            ASSERT_FALSE(out) << c.name;
            EXPECT_EQ(out.error().full_text(), c.error) << c.name;
        }
    }
}

TEST(SvgSanitizer, MalformedMarkupIsARefusedRead) {
    const std::vector<std::string> inputs{
        "<svg><g></svg>",
        "<svg>",
        "</svg>",
        "<svg><!-- open",
        "<svg a=\"1\" a=\"2\"/>",
        "<svg fill=red/>",
        "<svg fill/>",
        "<svg fill=\"x/>",
        "<svg fill=\"a\"stroke=\"b\"/>",
        "<svg><![CDATA[ x </svg>",
        "<",
    };
    for (const auto& input : inputs) {
        auto out = sec::sanitize_svg_icon(input);
        ASSERT_FALSE(out) << input << " gave " << out->svg;
        EXPECT_TRUE(out.error().full_text().starts_with("svg parse failed: ")) << out.error().full_text();
    }
}

TEST(SvgSanitizer, InvalidUtf8InKeptValuesIsRefused) {
    auto out = sec::sanitize_svg_icon("<svg fill=\"\xff\xfe\"/>");
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().full_text().starts_with("svg utf8 encode failed: ")) << out.error().full_text();
    // The same bytes inside something that is dropped do not matter.
    auto dropped = sec::sanitize_svg_icon("<svg><script>\xff</script><path d=\"M0\"/></svg>");
    ASSERT_TRUE(dropped) << dropped.error().full_text();
}

}  // namespace svg_sanitizer_test
