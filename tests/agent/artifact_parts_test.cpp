/*
 * Checks the step that turns artifact references and media URLs in a message into content for a
 * provider: text under a header line, base64 media, or a one-line reference. The fixture stores
 * each artifact as a file plus a database row holding its digest, then hands the render call a
 * repository over both and a network that knows one test host. Tests store artifacts first, render
 * parts that name their ids and compare whole outputs. Failure cases use options without a
 * repository, or change a file after its row was written. The last table checks the MIME
 * classifier by itself.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "agent/artifact_parts.hpp"
#include "core/base64.hpp"
#include "core/digest.hpp"
#include "db/pool.hpp"
#include "security/artifact_file.hpp"
#include "security/user_key.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_store.hpp"

namespace kestrune::agent {
namespace {

namespace fs = std::filesystem;
namespace part = provider::part;
using test::FakeHttpServer;
using test::ScriptedResponse;

// The loopback fake server stands in for a public host named media.test.
security::MediaNetwork loopback_media_network() {
    security::MediaNetwork network;
    // Name lookup never leaves the process: a host other than media.test fails here. The port
    // passes through unchanged, so a URL must carry the fake server's own port.
    network.resolve = [](const std::string& host, uint16_t port) -> core::Result<std::vector<security::SocketAddress>> {
        if (host != "media.test") return core::fail("no such test host");
        return std::vector<security::SocketAddress>{{*security::IpAddress::parse("127.0.0.1"), port}};
    };
    // Only loopback is exempted. Other addresses still go through the shared check, so the tests
    // loosen the rule no further than the fake server needs.
    network.is_forbidden = [](const security::IpAddress& ip) {
        return !ip.is_loopback() && security::is_forbidden_ip(ip);
    };
    return network;
}

class ArtifactPartsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs on a store that
        // did not open.
        ASSERT_TRUE(store_.ok()) << store_.error();
        options_.artifacts = ArtifactRepository{store_.shared_pool(), store_.dir() / "artifacts"};
        // The options hold a pointer, not a copy. network_ is declared before options_, so it is
        // destroyed after it.
        options_.network = &network_;
    }

    // Stores the bytes as an artifact file with its row; gives the id.
    std::string put(const std::string& mime, const std::string& bytes) {
        // The counter fills the last group, so the first artifact of a test ends in 000000000001.
        // A new fixture per test starts the count again.
        const std::string id = "0190a1b2-0000-7000-8000-" + fmt_counter(++counter_);
        fs::path path = store_.dir() / "artifacts" / id;
        fs::create_directories(path.parent_path());
        // The temporary stream closes at the end of this statement, so the bytes are on disk
        // before a render reads them. Binary mode matters: newline translation would make the file
        // differ from the digest and size stored below.
        std::ofstream(path, std::ios::binary) << bytes;
        // Digest and size are computed from the same bytes as the file. A file that stops matching
        // its row fails to render, which the failure test relies on.
        auto done = store_.pool().execute(
            "INSERT INTO artifacts (id, workspace_id, sha256, mime_type, size_bytes, storage_path, created_at_ms) "
            "VALUES (?, NULL, ?, ?, ?, ?, 1)",
            {id, core::sha256_hex(bytes), mime, static_cast<int64_t>(bytes.size()), path.string()});
        EXPECT_TRUE(done) << done.error().full_text();
        return id;
    }

    // Pads with zeros to 12 characters: 7 becomes 000000000007. An int has at most ten digits, so
    // the unsigned subtraction cannot wrap for a counter.
    static std::string fmt_counter(int n) {
        std::string s = std::to_string(n);
        return std::string(12 - s.size(), '0') + s;
    }

    core::Result<std::vector<provider::ContentPart>> render(std::vector<provider::ContentPart> parts) {
        return render_artifact_parts(options_, std::move(parts));
    }

    // Renders a single reference and returns its text. Unexpected results come back as a marker
    // string, because a gtest ASSERT cannot be used in a function that returns a value; the
    // caller's comparison then shows what went wrong.
    std::string text_of(const std::string& id, std::optional<std::string> mime = std::nullopt,
                        std::optional<std::string> name = std::nullopt) {
        auto out = render({part::ArtifactRef{id, std::move(mime), std::move(name)}});
        EXPECT_TRUE(out) << out.error().full_text();
        if (!out || out->size() != 1) return "<none>";
        auto* t = std::get_if<part::Text>(&(*out)[0]);
        return t ? t->text : "<not text>";
    }

    test::TempStore store_;
    security::MediaNetwork network_ = loopback_media_network();
    ArtifactRenderOptions options_;
    int counter_ = 0;
};

TEST_F(ArtifactPartsTest, TextArtifacts) {
    const std::string big(70000, 'j');
    // 65535 ASCII bytes then a three-byte character straddling the limit.
    const std::string straddle = std::string(65535, 'a') + "\xE2\x82\xAC" + "tail";
    // The expected text is a function because it contains the artifact id, which exists only once
    // the loop has stored the bytes.
    struct Case {
        std::string mime;
        std::string bytes;
        std::optional<std::string> part_mime, part_name;
        std::function<std::string(const std::string& id)> expected;
    };
    const std::vector<Case> cases = {
        {"text/markdown; charset=UTF-8", "# Title\n12", std::nullopt, "notes.md",
         [](const std::string& id) {
             return "[attachment notes.md (text/markdown; charset=UTF-8) artifact:" + id + "]\n# Title\n12";
         }},
        {"application/json", big, std::nullopt, std::nullopt,
         [&](const std::string& id) {
             return "[attachment attachment (application/json) artifact:" + id +
                    " \xE2\x80\x94 truncated, first 65536 of 70000 bytes]\n" + big.substr(0, 65536);
         }},
        {"text/plain", straddle, std::nullopt, std::nullopt,
         [&](const std::string& id) {
             // The character fills bytes 65536 to 65538, so a cut at 65536 would keep only its
             // first byte. It is dropped whole, and the header reports the 65535 bytes really kept
             // out of 65535 + 3 + 4 = 65542.
             return "[attachment attachment (text/plain) artifact:" + id + " \xE2\x80\x94 truncated, first 65535 of " +
                    std::to_string(straddle.size()) + " bytes]\n" + std::string(65535, 'a');
         }},
        {"text/plain", "\xEF\xBB\xBFhi", std::nullopt, std::nullopt,
         [](const std::string& id) { return "[attachment attachment (text/plain) artifact:" + id + "]\nhi"; }},
        {"text/plain", "bad \xFF byte", std::nullopt, std::nullopt,
         [](const std::string& id) {
             // The invalid byte FF becomes the three-byte replacement character U+FFFD, and the
             // text around it survives.
             return "[attachment attachment (text/plain) artifact:" + id + "]\nbad \xEF\xBF\xBD byte";
         }},
        {"Application/JSON", "{}", std::nullopt, std::nullopt,
         [](const std::string& id) { return "[attachment attachment (Application/JSON) artifact:" + id + "]\n{}"; }},
        {"Image/PNG", "PNG", std::nullopt, std::nullopt,
         [](const std::string& id) { return "[artifact:" + id + " mime=Image/PNG]"; }},
        {"application/octet-stream", std::string("a\0b", 3), std::nullopt, std::nullopt,
         [](const std::string& id) { return "[artifact:" + id + " mime=application/octet-stream]"; }},
        {"application/octet-stream", "plain words", std::nullopt, std::nullopt,
         [](const std::string& id) {
             // The same stored type as the row above, so the content decides: bytes with a NUL
             // stay a bare reference, plain words are shown as text.
             return "[attachment attachment (application/octet-stream) artifact:" + id + "]\nplain words";
         }},
        {"application/pdf", "%PDF", "application/vnd.api+json", "x.json",
         [](const std::string& id) {
             // The part's type replaces the stored application/pdf, both in the header and in
             // deciding that the bytes are text.
             return "[attachment x.json (application/vnd.api+json) artifact:" + id + "]\n%PDF";
         }},
        {"application/zip", "PK", std::nullopt, std::nullopt,
         [](const std::string& id) { return "[artifact:" + id + " mime=application/zip]"; }},
    };
    for (const auto& c : cases) {
        const std::string id = put(c.mime, c.bytes);
        EXPECT_EQ(text_of(id, c.part_mime, c.part_name), c.expected(id)) << c.mime;
    }
}

TEST_F(ArtifactPartsTest, MediaArtifactsAndUrlsBecomeBase64) {
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
    const std::string image_id = put("image/png", png);
    const std::string audio_id = put("text/plain", "RIFF");  // the part's type wins

    FakeHttpServer server;
    server.set_route("GET", "/cat.png", ScriptedResponse::text(200, png, "image/png"));
    server.set_route("GET", "/a.wav", ScriptedResponse::text(200, "WAVE", "audio/wav"));
    const std::string base = "http://media.test:" + std::to_string(server.port());

    // Stored and fetched media are mixed with parts that need no work. The last URL claims
    // audio/mpeg while the server answers audio/wav.
    std::vector<provider::ContentPart> parts = {
        part::Text{"look"},
        part::ArtifactRef{image_id, std::nullopt, std::nullopt},
        part::ArtifactRef{audio_id, "audio/wav", "a.wav"},
        part::ImageUrl{base + "/cat.png", "high"},
        part::AudioUrl{base + "/a.wav", "audio/mpeg"},
        part::ToolResult{"c", "{}", false},
    };
    auto out = render(parts);
    ASSERT_TRUE(out) << out.error().full_text();
    // Order and count are kept, and text and tool results pass through untouched. For a URL the
    // served type wins, so the second audio part is audio/wav. Its base64 is written out, which
    // checks the encoding without the helper used for the others.
    const std::vector<provider::ContentPart> expected = {
        part::Text{"look"},
        part::ImageBase64{"image/png", core::base64_encode(png)},
        part::AudioBase64{"audio/wav", core::base64_encode("RIFF")},
        part::ImageBase64{"image/png", core::base64_encode(png)},
        part::AudioBase64{"audio/wav", "V0FWRQ=="},
        part::ToolResult{"c", "{}", false},
    };
    EXPECT_EQ(*out, expected);

    // Text only comes back unchanged, without a repository.
    ArtifactRenderOptions bare;
    std::vector<provider::ContentPart> text_only = {part::Text{"a"}, part::Reasoning{"r", std::nullopt}};
    auto same = render_artifact_parts(bare, text_only);
    ASSERT_TRUE(same);
    EXPECT_EQ(*same, text_only);
}

TEST_F(ArtifactPartsTest, FailuresEndTheCall) {
    FakeHttpServer server;
    server.set_route("GET", "/page", ScriptedResponse::text(200, "<html>", "text/html"));
    // An image URL accepts image/png in the test above, so the rejection of this route depends on
    // the kind of part that asks.
    server.set_route("GET", "/song", ScriptedResponse::text(200, "x", "image/png"));
    const std::string base = "http://media.test:" + std::to_string(server.port());
    const std::string tampered = put("text/plain", "original");
    // Both words are eight bytes long, so the size in the row still matches and only the digest
    // can reveal the change.
    std::ofstream(store_.dir() / "artifacts" / tampered, std::ios::binary) << "tampered";

    ArtifactRenderOptions bare;
    bare.network = &network_;
    struct Case {
        const ArtifactRenderOptions* options;
        provider::ContentPart part;
        std::string error;
    };
    // The id in the first row is the one put() gave the tampered artifact. It exists, so that
    // error comes from the missing repository alone.
    const std::vector<Case> cases = {
        {&bare, part::ArtifactRef{"0190a1b2-0000-7000-8000-000000000001", std::nullopt, std::nullopt},
         "artifact reference cannot be resolved without an ArtifactRepository"},
        {&options_, part::ArtifactRef{"0190a1b2-0000-7000-8000-0000000fffff", std::nullopt, std::nullopt},
         "artifact not found"},
        {&options_, part::ArtifactRef{tampered, std::nullopt, std::nullopt}, std::string(security::kArtifactIntegrityError)},
        {&options_, part::ImageUrl{base + "/page", std::nullopt},
         "media content type is missing or not allowed: text/html"},
        {&options_, part::AudioUrl{base + "/song", std::nullopt},
         "media content type is missing or not allowed: image/png"},
        {&options_, part::ImageUrl{"file:///etc/passwd", std::nullopt}, "invalid media URL: scheme must be http or https"},
    };
    for (const auto& c : cases) {
        // A good part goes first to show that one failing part fails the whole call, with no
        // partial list returned.
        auto out = render_artifact_parts(*c.options, {part::Text{"before"}, c.part});
        ASSERT_FALSE(out) << c.error;
        EXPECT_EQ(out.error().full_text(), c.error);
    }
}

TEST(TextLikeMime, Table) {
    struct Case {
        const char* mime;
        bool text;
    };
    // Case, outer blanks and parameters are ignored, and the +json and +xml suffixes count as text
    // even under image/. The subtype must match whole, so jsonl is not taken for json.
    // Octet-stream is false here although such an artifact can render as text, since that choice
    // looks at the bytes.
    const Case cases[] = {
        {"text/plain", true},        {" TEXT/CSV ; x=y", true},        {"application/ld+json", true},
        {"image/svg+xml", true},     {"application/x-sh", true},       {"application/SQL", true},
        {"application/pdf", false},  {"application/octet-stream", false}, {"image/png", false},
        {"", false},                 {"application/jsonl", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_text_like_mime(c.mime), c.text) << c.mime;
}

}  // namespace
}  // namespace kestrune::agent
