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

}  // namespace
}  // namespace kestrune::security
