#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "security/known_secrets.hpp"
#include "security/redact.hpp"

namespace kestrune::security {
namespace {

const std::string kMask(kFullMask);

// Each exact value a call knows is masked wherever a peer echoes it, in whatever form it comes
// back, however little it looks like a key; short values and other words are left alone.
TEST(KnownSecretsTest, MasksEveryKnownValueAsEchoed) {
    KnownSecrets secrets;
    secrets.add("correct-horse-battery-staple");
    secrets.add("  pa\"ss/wo rd  ");  // surrounding white space is not part of it
    secrets.add("on");                // too short to be masked without eating words
    secrets.add("correct-horse");     // inside a longer value: the longer one goes whole
    struct Case {
        const char* what;
        std::string text;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"as sent", "Incorrect API key provided: correct-horse-battery-staple.",
         "Incorrect API key provided: " + kMask + "."},
        {"twice", "correct-horse-battery-staple/correct-horse-battery-staple", kMask + "/" + kMask},
        {"the shorter value alone", "key correct-horse was revoked", "key " + kMask + " was revoked"},
        {"JSON-escaped", R"({"error":"bad key pa\"ss/wo rd"})", R"({"error":"bad key )" + kMask + R"("})"},
        {"percent-encoded in a URL", "GET /v1?k=pa%22ss%2Fwo%20rd failed", "GET /v1?k=" + kMask + " failed"},
        {"short values and other words stay", "turned on, no key", "turned on, no key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(secrets.mask(c.text).str(), c.want);
    }
    // The marker redaction runs too.
    EXPECT_EQ(KnownSecrets().mask("Authorization: Bearer abc").str(), redact_text("Authorization: Bearer abc"));
}

// Peers write what they echo in their own ways: PHP's JSON escapes every "/", .NET's every "+",
// each picks its hex case, a form body spells a space "+", a URL percent-encodes. Each spelling of a
// known value is masked, mixtures too; a text that only looks like the value is not.
TEST(KnownSecretsTest, MasksTheValueInEverySpellingAPeerEchoesItIn) {
    KnownSecrets secrets;
    secrets.add("sk-proj/AbC+dEf=");
    secrets.add("team orchid lantern");
    secrets.add("cl\u00e9-secr\u00e8te");
    secrets.add("key-\U0001F600-x");
    secrets.add("50%off\\path");
    struct Case {
        const char* what;
        std::string text;  // the value's spelling, between "<" and ">"
        bool masked;
    };
    const std::vector<Case> cases = {
        {"as sent", "sk-proj/AbC+dEf=", true},
        {"PHP: slashes escaped", R"(sk-proj\/AbC+dEf=)", true},
        {".NET: plus as \\u002B", R"(sk-proj/AbC\u002BdEf=)", true},
        {"lower-case hex, every character escaped",
         R"(\u0073\u006b\u002d\u0070\u0072\u006f\u006a\u002f\u0041\u0062\u0043\u002b\u0064\u0045\u0066\u003d)", true},
        {"JSON and percent mixed", R"(sk-proj\/AbC%2BdEf\u003D)", true},
        {"percent-encoded", "sk-proj%2FAbC%2BdEf%3D", true},
        {"percent-encoded, lower-case hex", "sk-proj%2fAbC%2bdEf%3d", true},
        {"form-encoded header value", "team+orchid+lantern", true},
        {"percent-encoded header value", "team%20orchid%20lantern", true},
        {"JSON-escaped non-ASCII", R"(cl\u00e9-secr\u00E8te)", true},
        {"percent-encoded non-ASCII", "cl%C3%A9-secr%c3%a8te", true},
        {"a surrogate pair", R"(key-\ud83d\ude00-x)", true},
        {"backslash and percent as sent", "50%off\\path", true},
        {"backslash and percent JSON-escaped", R"(50%off\\path)", true},
        {"backslash and percent percent-encoded", "50%25off%5Cpath", true},
        {"one character other", "sk-proj/AbC+dEg=", false},
        {"a space is no plus", "sk-proj/AbC dEf=", false},
        {"an escape of another character", R"(sk-proj\/AbC\u002CdEf=)", false},
        {"a cut escape", R"(sk-proj/AbC\u002)", false},
        {"a cut percent", "sk-proj%2", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string text = "error: <" + c.text + "> was refused";
        EXPECT_EQ(secrets.mask(text).str(), c.masked ? "error: <" + kMask + "> was refused" : text);
    }
}

}  // namespace
}  // namespace kestrune::security
