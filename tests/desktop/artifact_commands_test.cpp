/*
 * Tests the life of an artifact: taken in from a file, found again by content, given an expiry,
 * exported, deleted and cleaned up. Small builders make media headers with chosen sizes, so limits
 * can be tested without real images or sound. The fixture sends commands through the dispatcher
 * and then compares the reply with both the table rows and the files in the artifacts folder, as
 * the two must stay in step. Other tests call the type detection and the expiry arithmetic
 * directly, and the last one repeats the main path against the running binary.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "command_fixture.hpp"
#include "core/clock.hpp"
#include "core/uuid.hpp"
#include "db/pool.hpp"
#include "db/repository/session.hpp"
#include "desktop/commands/artifacts.hpp"
#include "desktop/dispatcher.hpp"
#include "desktop/error_text.hpp"
#include "desktop/event_bus.hpp"
#include "desktop/state.hpp"
#include "security/artifact_sniff.hpp"
#include "support/app_process.hpp"
#include "support/temp_dir.hpp"
#include "support/temp_store.hpp"

namespace kestrune::desktop {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Takes ints because values such as 0x89 do not fit a signed char in a braced list.
std::string bytes_of(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

// The put helpers overwrite bytes in place: the string must already reach past the field, and
// higher bits are dropped. 10000 is 0x2710 and is written here as 10 27.
void put_le16(std::string& s, std::size_t at, uint32_t v) {
    s[at] = static_cast<char>(v & 0xFF);
    s[at + 1] = static_cast<char>((v >> 8) & 0xFF);
}
void put_le32(std::string& s, std::size_t at, uint32_t v) {
    put_le16(s, at, v & 0xFFFF);
    put_le16(s, at + 2, v >> 16);
}
// The high byte goes first, so 10000 becomes 27 10.
void put_be16(std::string& s, std::size_t at, uint32_t v) {
    s[at] = static_cast<char>((v >> 8) & 0xFF);
    s[at + 1] = static_cast<char>(v & 0xFF);
}
void put_be32(std::string& s, std::size_t at, uint32_t v) {
    put_be16(s, at, v >> 16);
    put_be16(s, at + 2, v & 0xFFFF);
}

// A 6-byte signature, then width at 6 and height at 8, little-endian. The result is 16 bytes long,
// a size the export test relies on.
std::string gif(uint32_t w, uint32_t h) {
    std::string s = "GIF89a" + std::string(10, '\0');
    put_le16(s, 6, w);
    put_le16(s, 8, h);
    return s;
}

std::string png(uint32_t w, uint32_t h) {
    // Signature (8), chunk length (4) and "IHDR" (4) put the width at 16 and the height at 20. The
    // length and checksum stay zero, so this is enough for reading the size but is no complete
    // image.
    std::string s = bytes_of({0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A}) + std::string(4, '\0') + "IHDR" +
                    std::string(12, '\0');
    put_be32(s, 16, w);
    put_be32(s, 20, h);
    return s;
}

// An APP0 segment, then a baseline start-of-frame with the size.
std::string jpeg(uint32_t w, uint32_t h) {
    // The APP0 length 0x0010 counts its own two bytes, so 14 filler bytes follow and the frame
    // marker lands at 20. Its length is at 22 and the sample precision at 24, then height at 25
    // comes before width at 27.
    std::string s = bytes_of({0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10}) + std::string(14, 'J') +
                    bytes_of({0xFF, 0xC0, 0x00, 0x11, 0x08}) + std::string(4, '\0') + std::string(16, '\0');
    put_be16(s, 25, h);
    put_be16(s, 27, w);
    return s;
}

std::string webp(uint32_t w, uint32_t h) {
    // Built one byte longer than needed, because the 32-bit write at 27 reaches byte 30; the
    // resize then cuts it to 30 bytes.
    std::string s = "RIFF" + std::string(4, '\0') + "WEBPVP8X" + std::string(15, '\0');
    // The format stores each side minus one, so 16384 is written as 16383. A side of 0 would wrap
    // around.
    put_le32(s, 24, (w - 1) & 0xFFFFFF);  // 24-bit fields; the byte at 27 is rewritten below
    put_le32(s, 27, (h - 1) & 0xFFFFFF);
    s.resize(30);
    return s;
}

// A canonical 44-byte WAV header: "fmt " chunk, then a data chunk of the declared size.
std::string wav(uint32_t byte_rate, uint32_t data_size, bool with_data = true) {
    // No samples follow the header, so the data size is only declared: wav(8000, 16000) claims two
    // seconds in 44 bytes. Without with_data the last chunk is named "junk", and its size must not
    // be taken for sound.
    std::string s = "RIFF" + std::string(4, '\0') + "WAVEfmt " + std::string(4, '\0') + std::string(16, '\0') +
                    (with_data ? "data" : "junk") + std::string(4, '\0');
    put_le32(s, 16, 16);
    put_le32(s, 28, byte_rate);
    put_le32(s, 40, data_size);
    return s;
}

class ArtifactCommandsTest : public StoreCommandFixture {
protected:
    ArtifactCommandsTest() : StoreCommandFixture(std::chrono::seconds(60)) {}

    // Only sets the path of the artifacts folder and does not create it; stored_files() counts an
    // absent folder as empty.
    void prepare() override {
        artifacts = folders.path() / "data" / "artifacts";
        state.paths.artifacts_dir = artifacts;
        register_artifacts(dispatcher);
    }

    // Sources go to "in", apart from the artifacts folder, so they never add to stored_files().
    // The temporary stream closes at the end of its statement, so the bytes are written before the
    // path is returned.
    fs::path write_file(const std::string& name, const std::string& bytes) {
        auto path = folders.path() / "in" / name;
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    // Optional fields such as session_id and retention_days come in through extra; a path in it
    // would be overwritten.
    json ingest(const fs::path& path, json extra = json::object()) {
        extra["path"] = path.string();
        return ok_value("ingest_artifact", {{"input", extra}});
    }

    std::string ingest_error(const fs::path& path, json extra = json::object()) {
        extra["path"] = path.string();
        return error_of("ingest_artifact", {{"input", extra}});
    }

    int64_t row_count() {
        auto n = store.pool().with([](db::Conn& c) { return c.query_int64("SELECT COUNT(*) FROM artifacts"); });
        EXPECT_TRUE(n.has_value());
        // -1 stands for a failed query and cannot equal an expected count.
        return n && *n ? **n : -1;
    }

    // Counts every entry in the folder, so a leftover temporary file would fail a test just as a
    // stray copy would.
    std::size_t stored_files() {
        std::error_code ec;
        if (!fs::exists(artifacts, ec)) return 0;
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(artifacts)) ++n;
        return n;
    }

    // A file that cannot be opened reads as an empty string, so compare only with content that is
    // not empty.
    std::string read_all(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // A workspace and a live session in it.
    std::pair<std::string, std::string> make_session() {
        const auto workspace_id = core::new_uuid_v7();
        // The workspace is inserted first because the session refers to it. Ingesting with this
        // session id should then give the artifact this workspace.
        auto w = store.pool().execute(
            "INSERT INTO workspaces (id, name, root_path, is_default, created_at_ms, updated_at_ms) "
            "VALUES (?, 'w', '/tmp', 0, 1, 1)",
            {workspace_id});
        EXPECT_TRUE(w.has_value()) << w.error().full_text();
        db::NewSession input;
        input.workspace_id = workspace_id;
        input.title = "s";
        auto session = db::create_session(store.pool(), input);
        EXPECT_TRUE(session.has_value()) << session.error().full_text();
        return {workspace_id, session ? session->id : std::string()};
    }

    // Makes an artifact look used by a message part. The item id is random and has no item behind
    // it, so the insert works only with foreign keys off.
    void plant_reference(const std::string& artifact_id) {
        auto r = test::exec_without_foreign_keys(
            store.pool(),
            "INSERT INTO item_parts (id, item_id, ordinal, part_type, artifact_id) VALUES (?, ?, 0, 'image', ?)",
            {core::new_uuid_v7(), core::new_uuid_v7(), artifact_id});
        ASSERT_TRUE(r.has_value()) << r.error().full_text();
    }

    // Writes the column directly, which allows an expiry in the past; the commands take a count of
    // days from now. Passing nothing stores NULL, meaning no expiry.
    void set_retention_raw(const std::string& id, std::optional<int64_t> until) {
        auto r = store.pool().execute("UPDATE artifacts SET retention_until_ms = ? WHERE id = ?", {until, id});
        ASSERT_TRUE(r.has_value());
    }

    test::TempDir folders{"kestrune-artifacts"};
    fs::path artifacts;
};

TEST_F(ArtifactCommandsTest, SizeBoundaryAcceptsExactlyTheLimit) {
    // 25 MiB: 25 * 1024 * 1024 = 26214400.
    const auto limit = static_cast<std::size_t>(26214400);
    auto exact = write_file("exact.txt", std::string(limit, 'a'));
    auto artifact = ingest(exact);
    EXPECT_EQ(artifact["size_bytes"], limit);
    EXPECT_EQ(artifact["mime_type"], "text/plain");

    auto over = write_file("over.txt", std::string(limit + 1, 'b'));
    EXPECT_EQ(ingest_error(over), "artifact exceeds the 25 MiB limit");
    // The count of one belongs to the accepted file; the refused one must add neither a row nor a
    // copy.
    EXPECT_EQ(row_count(), 1);
    EXPECT_EQ(stored_files(), 1u);
}

TEST_F(ArtifactCommandsTest, RefusedInputLeavesNoFileAndNoRow) {
    // A folder with an image extension, to show that the name does not get it past the file check.
    fs::create_directories(folders.path() / "in" / "folder.png");
    // Built with the same helper functions as the expected command errors, so the test does not
    // fix the system's own wording.
    const auto missing = io_error_text(std::error_code(ENOENT, std::system_category()));
    const auto bad_uuid = command_error_text(core::parse_uuid("not-a-uuid").error());
    struct Case {
        std::string name;
        std::optional<std::string> bytes;  // nothing: the path is the folder
        json extra;
        std::string expected;
    };
    // The sizes lie just past the limits where possible: 10001 * 10000 is 100,010,000 pixels and
    // 20000 * 5001 is 100,020,000. The sound claims 7,200,001 bytes at 1000 per second, one
    // millisecond over 120 minutes. The day count is the first whose milliseconds overflow a
    // signed 64-bit number.
    const std::vector<Case> cases = {
        {"empty.txt", std::string(), json::object(), "artifact is empty"},
        {"folder.png", std::nullopt, json::object(), "artifact path is not a regular file"},
        {"zip.png", bytes_of({0x50, 0x4B, 0x03, 0x04}) + "rest", json::object(),
         "compressed archives are not accepted as media artifacts"},
        {"a.gz", bytes_of({0x1F, 0x8B, 0x08}), json::object(),
         "compressed archives are not accepted as media artifacts"},
        {"a.7z", bytes_of({0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C, 0x00}), json::object(),
         "compressed archives are not accepted as media artifacts"},
        {"a.rar", bytes_of({0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x00}), json::object(),
         "compressed archives are not accepted as media artifacts"},
        {"big.gif", gif(10001, 10000), json::object(), "image exceeds the 100000000 pixel limit"},
        {"big.png", png(20000, 5001), json::object(), "image exceeds the 100000000 pixel limit"},
        {"big.jpg", jpeg(20000, 6000), json::object(), "image exceeds the 100000000 pixel limit"},
        {"big.webp", webp(16384, 16384), json::object(), "image exceeds the 100000000 pixel limit"},
        {"long.wav", wav(1000, 7200001), json::object(), "audio exceeds the 120 minute duration limit"},
        {"fine.txt", std::string("hello"), json{{"session_id", "not-a-uuid"}}, bad_uuid},
        {"fine2.txt", std::string("hello2"), json{{"retention_days", 106751991168ULL}},
         std::string(kArtifactRetentionRangeText)},
    };
    for (const auto& c : cases) {
        auto path = c.bytes ? write_file(c.name, *c.bytes) : folders.path() / "in" / c.name;
        EXPECT_EQ(ingest_error(path, c.extra), c.expected) << c.name;
    }
    EXPECT_EQ(ingest_error(folders.path() / "in" / "absent.txt"), missing);
    // Checked once after all cases, so a row or file left by any of them is caught.
    EXPECT_EQ(row_count(), 0);
    EXPECT_EQ(stored_files(), 0u);
}

TEST_F(ArtifactCommandsTest, LimitsAcceptTheBoundaryAndUnknownSizes) {
    struct Case {
        std::string name;
        std::string bytes;
        std::string mime;
    };
    // The images have exactly 100,000,000 pixels and edge.wav lasts exactly 7200 seconds, so the
    // limits are inclusive. A byte rate of zero or a file without a data chunk gives no duration,
    // and an unknown duration is accepted, even with four billion bytes declared.
    const std::vector<Case> cases = {
        {"edge.gif", gif(10000, 10000), "image/gif"},
        {"edge.jpg", jpeg(10000, 10000), "image/jpeg"},
        {"edge.webp", webp(10000, 10000), "image/webp"},
        {"edge.wav", wav(1000, 7200000), "audio/wav"},
        {"rate0.wav", wav(0, 4000000000u), "audio/wav"},
        {"nodata.wav", wav(1, 4000000000u, false), "audio/wav"},
        // A capitalised extension types content without a signature; its fields are still read.
        {"ok.PNG", std::string(16, 'x') + bytes_of({0, 0, 0x27, 0x10, 0, 0, 0x27, 0x10}), "image/png"},
    };
    for (const auto& c : cases) {
        auto artifact = ingest(write_file(c.name, c.bytes));
        EXPECT_EQ(artifact["mime_type"], c.mime) << c.name;
    }
    // 0x2711 is 10001, one column more than ok.PNG, so the pixel count is now 100,010,000. The
    // limit thus applies even when only the extension made it an image.
    EXPECT_EQ(
        ingest_error(write_file("big.PNG", std::string(16, 'y') + bytes_of({0, 0, 0x27, 0x11, 0, 0, 0x27, 0x10}))),
        "image exceeds the 100000000 pixel limit");
    // Each accepted case has different bytes; equal content would share a row and lower this
    // count.
    EXPECT_EQ(row_count(), static_cast<int64_t>(cases.size()));
}

TEST(ArtifactSniffTest, MediaTypeTable) {
    struct Case {
        std::string bytes;
        std::optional<std::string> extension;
        std::string mime;
    };
    // A known signature wins over the extension: a PNG named txt is still a PNG. Without one, a
    // known media extension decides, in upper or lower case. Text extensions such as md also need
    // content that reads as text, so the same heading with a zero byte inside becomes
    // application/octet-stream. That string is given its length, 8, because a plain literal would
    // stop at the zero.
    const std::vector<Case> cases = {
        {png(1, 1), "txt", "image/png"},
        {bytes_of({0xFF, 0xD8, 0xFF}), std::nullopt, "image/jpeg"},
        {"GIF87a", std::nullopt, "image/gif"},
        {webp(1, 1), std::nullopt, "image/webp"},
        {"%PDF-1.7", "png", "application/pdf"},
        {wav(1, 1), std::nullopt, "audio/wav"},
        {"ID3", std::nullopt, "audio/mpeg"},
        {bytes_of({0xFF, 0xFB}), std::nullopt, "audio/mpeg"},
        {"OggS", std::nullopt, "audio/ogg"},
        {"fLaC", std::nullopt, "audio/flac"},
        {bytes_of({0x1A, 0x45, 0xDF, 0xA3}), std::nullopt, "audio/webm"},
        {"RIFF0000AVI ", std::nullopt, "text/plain"},
        {"x", std::nullopt, "text/plain"},
        {bytes_of({0xFF}), std::nullopt, "application/octet-stream"},
        {"plain", "JPEG", "image/jpeg"},
        {"plain", "Wav", "audio/wav"},
        {"plain", "mp3", "audio/mpeg"},
        {"plain", "m4a", "audio/mp4"},
        {"plain", "webp", "image/webp"},
        {"# Title", "md", "text/markdown"},
        {"# Title", "MD", "text/markdown"},
        {std::string("# Ti\0tle", 8), "md", "application/octet-stream"},
        {"{}", "json", "application/json"},
        {bytes_of({0xEF, 0xBB, 0xBF}) + "a,b", "csv", "text/csv"},
        {"text", "bin", "text/plain"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(security::detect_artifact_mime(c.bytes, c.extension), c.mime)
            << c.bytes << " ." << c.extension.value_or("");
    }

    struct NameCase {
        std::string name;
        std::optional<std::string> extension;
    };
    // Only the part after the last dot counts. A leading dot alone starts no extension, a trailing
    // dot gives an empty one, which differs from none, and bytes that are not valid UTF-8 give
    // none.
    for (const auto& c : std::vector<NameCase>{{"a.tar.gz", "gz"},
                                               {".bashrc", std::nullopt},
                                               {"README", std::nullopt},
                                               {"x.", ""},
                                               {"a.\xFF", std::nullopt}}) {
        EXPECT_EQ(security::artifact_file_extension(c.name), c.extension) << c.name;
    }
}

TEST(ArtifactSniffTest, JpegSegmentWalk) {
    struct Case {
        std::string bytes;
        std::optional<std::pair<uint32_t, uint32_t>> dims;
    };
    // After the start marker come a fill byte, a restart marker, which has no length field, and a
    // stray zero. The walk must pass all three and still find the frame of the second header,
    // whose own start marker is cut off by substr(2).
    std::string restart_markers = bytes_of({0xFF, 0xD8, 0xFF, 0xFF, 0xD0, 0x00}) + jpeg(300, 200).substr(2);
    std::string bad_length = jpeg(5, 5);
    put_be16(bad_length, 4, 1);  // a segment length below 2 ends the walk
    std::string short_frame = jpeg(5, 5);
    put_be16(short_frame, 22, 6);  // a frame segment shorter than 7 is skipped, then the walk runs out
    const std::vector<Case> cases = {
        {jpeg(640, 480), std::make_pair(640u, 480u)},
        {restart_markers, std::make_pair(300u, 200u)},
        {bad_length, std::nullopt},
        {short_frame, std::nullopt},
        {bytes_of({0xFF, 0xD8, 0xFF, 0xFF, 0xFF, 0xFF}), std::nullopt},
        {bytes_of({0xFF, 0xD9, 0xFF, 0xC0, 0x00, 0x11}), std::nullopt},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto dims = security::image_dimensions("image/jpeg", cases[i].bytes);
        // ASSERT rather than EXPECT, as the lines below read both values only if this holds.
        ASSERT_EQ(dims.has_value(), cases[i].dims.has_value()) << i;
        if (dims) {
            EXPECT_EQ(dims->width, cases[i].dims->first) << i;
            EXPECT_EQ(dims->height, cases[i].dims->second) << i;
        }
    }
    // A WebP with a "VP8 " chunk gives no dimensions here; the sizes in the other cases come from
    // "VP8X".
    EXPECT_FALSE(security::image_dimensions("image/webp", "RIFF0000WEBPVP8 " + std::string(20, '\0')).has_value());
    // 176400 bytes per second and three times as many bytes make 3000 ms.
    EXPECT_EQ(security::wav_duration_ms(wav(176400, 176400 * 3)), 3000u);
}

TEST_F(ArtifactCommandsTest, IngestStoresOnceAndFindsTheTwin) {
    auto [workspace_id, session_id] = make_session();
    auto path = write_file("note.md", "abc");
    // The creation time is taken inside the command, so the test can only enclose it between two
    // readings of the clock.
    const int64_t before = core::now_ms();
    auto first = ingest(path, {{"session_id", session_id}});
    const int64_t after = core::now_ms();
    EXPECT_EQ(first["workspace_id"], workspace_id);
    EXPECT_EQ(first["mime_type"], "text/markdown");
    EXPECT_EQ(first["size_bytes"], 3);
    // The widely published SHA-256 of "abc", so the hash is checked against a value from outside
    // this code.
    EXPECT_EQ(first["sha256"], "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_TRUE(first["retention_until_ms"].is_null());
    const auto id = first["id"].get<std::string>();
    // Parsing gives back the same text only if the id is already in normal form.
    EXPECT_EQ(core::parse_uuid(id).value_or(""), id);
    // The stored name comes from the id alone; neither the source name nor its extension is kept.
    EXPECT_EQ(first["storage_path"], (artifacts / (id + ".bin")).string());
    EXPECT_GE(first["created_at_ms"].get<int64_t>(), before);
    EXPECT_LE(first["created_at_ms"].get<int64_t>(), after);
    EXPECT_EQ(read_all(artifacts / (id + ".bin")), "abc");
    std::vector<std::string> keys;
    for (const auto& item : first.items()) keys.push_back(item.key());
    // Fixes the shape of the reply: adding or dropping a field must be a deliberate change here
    // too.
    EXPECT_EQ(keys.size(), 8u);

    // Same bytes under another name, from a session-less call and an unknown session.
    auto again = ingest(write_file("copy.bin", "abc"), {{"session_id", core::new_uuid_v7()}});
    // The whole first record comes back, with its workspace and text/markdown, although this call
    // named a .bin file and another session.
    EXPECT_EQ(again, first);
    EXPECT_EQ(stored_files(), 1u);
    EXPECT_EQ(row_count(), 1);

    // One more byte makes new content, hence a new artifact. The unknown session is no error and
    // only leaves the workspace null.
    auto other = ingest(write_file("other.txt", "abcd"), {{"session_id", core::new_uuid_v7()}});
    EXPECT_TRUE(other["workspace_id"].is_null());
    EXPECT_NE(other["id"], first["id"]);
    EXPECT_EQ(stored_files(), 2u);
}

TEST_F(ArtifactCommandsTest, RetentionOnIngestAndSet) {
    constexpr int64_t day = 86400000;
    // The expiry is the command's own time plus whole days, so it lies between the two clock
    // readings moved by that many days. The type check comes first, since reading a number from
    // null would throw.
    auto in_window = [](const json& value, int64_t before, int64_t after, int64_t days) {
        return value.is_number_integer() && value.get<int64_t>() >= before + days * day &&
               value.get<int64_t>() <= after + days * day;
    };

    // Zero days means no expiry, the same as leaving the field out.
    auto zero = ingest(write_file("zero.txt", "zero"), {{"retention_days", 0}});
    EXPECT_TRUE(zero["retention_until_ms"].is_null());

    // A twin without expiry takes the new one.
    int64_t before = core::now_ms();
    auto twin = ingest(write_file("zero-again.txt", "zero"), {{"retention_days", 7}});
    int64_t after = core::now_ms();
    EXPECT_EQ(twin["id"], zero["id"]);
    EXPECT_TRUE(in_window(twin["retention_until_ms"], before, after, 7)) << twin.dump();

    // A twin expiring sooner keeps its expiry; no retention leaves it unchanged.
    const auto id = zero["id"].get<std::string>();
    // Three days from now is earlier than the seven asked for below, and the earlier date must
    // survive.
    const int64_t soon = core::now_ms() + 3 * day;
    set_retention_raw(id, soon);
    EXPECT_EQ(ingest(write_file("zero-3.txt", "zero"), {{"retention_days", 7}})["retention_until_ms"], soon);
    EXPECT_EQ(ingest(write_file("zero-4.txt", "zero"))["retention_until_ms"], soon);
    EXPECT_EQ(ingest(write_file("zero-5.txt", "zero"), {{"retention_days", nullptr}})["retention_until_ms"], soon);

    before = core::now_ms();
    auto fresh = ingest(write_file("fresh.txt", "fresh"), {{"retention_days", 2}});
    after = core::now_ms();
    EXPECT_TRUE(in_window(fresh["retention_until_ms"], before, after, 2));

    // Here nothing means the column is NULL. A row that cannot be read gives -1 instead, so it is
    // not mistaken for a cleared expiry.
    auto retention_of = [&](const std::string& artifact_id) {
        auto v = store.pool().with([&](db::Conn& c) {
            return c.query_opt("SELECT retention_until_ms FROM artifacts WHERE id = ?", {artifact_id},
                               [](const db::Row& r) { return r.opt_int64("retention_until_ms"); });
        });
        EXPECT_TRUE(v.has_value() && v->has_value());
        return v && *v ? **v : std::optional<int64_t>(-1);
    };

    before = core::now_ms();
    EXPECT_TRUE(ok_value("set_artifact_retention", {{"artifactId", id}, {"retentionDays", 30}}).is_null());
    after = core::now_ms();
    auto set = retention_of(id);
    ASSERT_TRUE(set.has_value());
    EXPECT_TRUE(*set >= before + 30 * day && *set <= after + 30 * day);
    // Leaving out the day count clears the expiry set just before.
    EXPECT_TRUE(ok_value("set_artifact_retention", {{"artifactId", id}}).is_null());
    EXPECT_EQ(retention_of(id), std::nullopt);
    // Sets five days first, so the zero that follows has something to clear.
    ok_value("set_artifact_retention", {{"artifactId", id}, {"retentionDays", 5}});
    ok_value("set_artifact_retention", {{"artifactId", id}, {"retentionDays", 0}});
    EXPECT_EQ(retention_of(id), std::nullopt);
    // An unknown id succeeds; a non-UUID and an out-of-range day count do not.
    EXPECT_TRUE(
        ok_value("set_artifact_retention", {{"artifactId", core::new_uuid_v7()}, {"retentionDays", 1}}).is_null());
    EXPECT_EQ(error_of("set_artifact_retention", {{"artifactId", "xyz"}}),
              command_error_text(core::parse_uuid("xyz").error()));
    EXPECT_EQ(error_of("set_artifact_retention", {{"artifactId", id}, {"retentionDays", 106751991168ULL}}),
              std::string(kArtifactRetentionRangeText));
}

TEST(ArtifactRetentionTest, Arithmetic) {
    struct Case {
        std::optional<uint64_t> days;
        int64_t now;
        std::optional<int64_t> expected;
    };
    // 106751991167 days are 9,223,372,036,828,800,000 ms, just below the signed 64-bit maximum.
    // Counted from zero this fits; from 1,700,000,000,000 the sum does not, and the result is no
    // expiry rather than an error.
    const Case cases[] = {
        {std::nullopt, 1000, std::nullopt},
        {0, 1000, std::nullopt},
        {1, 1000, 1000 + 86400000},
        {106751991167ULL, 0, 106751991167LL * 86400000LL},
        {106751991167ULL, 1'700'000'000'000LL, std::nullopt},  // past the last representable instant
    };
    for (const auto& c : cases) {
        auto got = artifact_retention_until(c.days, c.now);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, c.expected) << c.days.value_or(0);
    }
    // One day more and the product itself no longer fits, which is reported as an error. Callers
    // must therefore tell an error from a result without a date.
    EXPECT_FALSE(artifact_retention_until(106751991168ULL, 0).has_value());
}

TEST_F(ArtifactCommandsTest, ExportWritesVerifiedCopy) {
    auto artifact = ingest(write_file("photo.gif", gif(2, 3)));
    const auto id = artifact["id"].get<std::string>();
    // None of these folders exist yet, so the export has to create them.
    const auto destination = folders.path() / "out" / "deep" / "er" / "photo.gif";
    auto result = ok_value("export_artifact", {{"artifactId", id}, {"destinationPath", destination.string()}});
    EXPECT_EQ(
        result,
        (json{
            {"artifact_id", id}, {"path", destination.string()}, {"size_bytes", 16}, {"sha256", artifact["sha256"]}}));
    EXPECT_EQ(read_all(destination), gif(2, 3));
    // Replacing an existing file works too.
    std::ofstream(destination, std::ios::binary) << "older and longer content";
    // The old content has 24 bytes and the GIF 16, so writing without truncating would leave a
    // tail.
    ok_value("export_artifact", {{"artifactId", id}, {"destinationPath", destination.string()}});
    EXPECT_EQ(read_all(destination), gif(2, 3));

    // Neither an empty path nor an existing folder names a file to write.
    for (const std::string& bad : {std::string(), (folders.path() / "out").string()}) {
        EXPECT_EQ(error_of("export_artifact", {{"artifactId", id}, {"destinationPath", bad}}),
                  "destination_path must be a file path");
    }
    // A well-formed id without a row and a malformed id give different errors.
    EXPECT_EQ(error_of("export_artifact", {{"artifactId", core::new_uuid_v7()}, {"destinationPath", "/tmp/x"}}),
              "artifact not found");
    EXPECT_EQ(error_of("export_artifact", {{"artifactId", "12"}, {"destinationPath", "/tmp/x"}}),
              command_error_text(core::parse_uuid("12").error()));

    // A stored copy changed behind the store's back is refused.
    const auto stored = artifacts / (id + ".bin");
    // Byte 15 is the last one and lies outside the size fields. The length stays 16, so only the
    // hash can reveal the change.
    std::string changed = gif(2, 3);
    changed[15] = 'Z';
    std::ofstream(stored, std::ios::binary | std::ios::trunc) << changed;
    const auto other = folders.path() / "out" / "second.gif";
    EXPECT_EQ(error_of("export_artifact", {{"artifactId", id}, {"destinationPath", other.string()}}),
              "stored artifact integrity check failed");
    // A failed check must not leave a file at the destination.
    EXPECT_FALSE(fs::exists(other));
    // Now 20 bytes against the recorded 16. The hash is wrong as well, yet the size error is
    // reported, so the size is compared first.
    std::ofstream(stored, std::ios::binary | std::ios::app) << "more";
    EXPECT_EQ(error_of("export_artifact", {{"artifactId", id}, {"destinationPath", other.string()}}),
              "stored artifact size does not match its metadata");
}

TEST_F(ArtifactCommandsTest, DeleteRemovesFileAndRowAndIgnoresUnknownIds) {
    auto artifact = ingest(write_file("a.txt", "delete me"));
    const auto id = artifact["id"].get<std::string>();
    // Deleting an id that no row has succeeds and leaves the other artifact alone.
    EXPECT_TRUE(ok_value("delete_artifact", {{"artifactId", core::new_uuid_v7()}}).is_null());
    EXPECT_EQ(row_count(), 1);
    EXPECT_TRUE(ok_value("delete_artifact", {{"artifactId", id}}).is_null());
    EXPECT_EQ(row_count(), 0);
    EXPECT_EQ(stored_files(), 0u);

    // A row whose file is already gone is still deleted.
    auto second = ingest(write_file("b.txt", "file gone"));
    // Takes the file away behind the command's back; the row must still go, or it could never be
    // deleted.
    fs::remove(second["storage_path"].get<std::string>());
    EXPECT_TRUE(ok_value("delete_artifact", {{"artifactId", second["id"]}}).is_null());
    EXPECT_EQ(row_count(), 0);
    EXPECT_EQ(error_of("delete_artifact", {{"artifactId", "nope"}}),
              command_error_text(core::parse_uuid("nope").error()));
}

TEST_F(ArtifactCommandsTest, CleanupRemovesExpiredUnreferencedArtifacts) {
    EXPECT_EQ(ok_value("cleanup_expired_artifacts"), 0);
    // One reading for all rows: a millisecond before it is already expired when cleanup runs, an
    // hour after it is not.
    const int64_t now = core::now_ms();
    auto expired = ingest(write_file("1.txt", "expired"));
    auto referenced = ingest(write_file("2.txt", "referenced"));
    auto future = ingest(write_file("3.txt", "future"));
    auto forever = ingest(write_file("4.txt", "forever"));
    set_retention_raw(expired["id"], now - 1);
    set_retention_raw(referenced["id"], now - 1);
    set_retention_raw(future["id"], now + 3600000);
    // This one is expired too, so only the reference keeps it from being removed.
    plant_reference(referenced["id"]);

    // The reply is the number of artifacts removed.
    EXPECT_EQ(ok_value("cleanup_expired_artifacts"), 1);
    EXPECT_FALSE(fs::exists(expired["storage_path"].get<std::string>()));
    for (const auto* kept : {&referenced, &future, &forever}) {
        EXPECT_TRUE(fs::exists((*kept)["storage_path"].get<std::string>()));
    }
    EXPECT_EQ(row_count(), 3);
    // The referenced artifact is still past its expiry, so zero shows that skipped rows are not
    // counted.
    EXPECT_EQ(ok_value("cleanup_expired_artifacts"), 0);
}

TEST_F(ArtifactCommandsTest, FailedInsertRemovesTheStoredCopy) {
    // The trigger makes every insert into the table fail, which cannot be brought about through
    // the command's input.
    auto trigger = store.pool().execute(
        "CREATE TRIGGER refuse_artifacts BEFORE INSERT ON artifacts BEGIN SELECT RAISE(ABORT, 'insert refused'); END");
    ASSERT_TRUE(trigger.has_value()) << trigger.error().full_text();
    auto error = ingest_error(write_file("c.txt", "refused"));
    // Searches for the trigger's message inside the error, as other text may surround it.
    EXPECT_NE(error.find("insert refused"), std::string::npos) << error;
    EXPECT_EQ(stored_files(), 0u);
    EXPECT_EQ(row_count(), 0);
}

// Through the real binary: an attachment ingested, exported and deleted over the bridge.
TEST(ArtifactCommandsApp, IngestExportDeleteOverTheBridge) {
    auto started = test::AppProcess::start();
    ASSERT_TRUE(started.has_value()) << started.error().full_text();
    test::AppProcess& app = **started;

    // Source and export both lie under the root of this app instance, not in a folder shared with
    // other tests.
    const auto source = app.root() / "attach" / "clip.wav";
    fs::create_directories(source.parent_path());
    const std::string content = wav(8000, 16000);
    std::ofstream(source, std::ios::binary) << content;

    // The same argument shape as ingest() in the fixture, here as the JSON body of a real call.
    auto ingested = app.invoke("ingest_artifact", json{{"input", {{"path", source.string()}}}}.dump());
    ASSERT_TRUE(ingested.has_value()) << ingested.error().full_text();
    // Must hold before the body is read as an artifact, since an error reply has other fields.
    ASSERT_EQ(ingested->status, 200) << ingested->body;
    auto artifact = json::parse(ingested->body);
    EXPECT_EQ(artifact["mime_type"], "audio/wav");
    const auto stored = artifact["storage_path"].get<std::string>();
    std::ifstream in(stored, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content);

    const auto destination = app.root() / "exported" / "clip.wav";
    auto exported = app.invoke("export_artifact",
                               json{{"artifactId", artifact["id"]}, {"destinationPath", destination.string()}}.dump());
    ASSERT_TRUE(exported.has_value());
    EXPECT_EQ(exported->status, 200) << exported->body;
    // Compares only the length; the bytes of an export are checked in the fixture test above.
    EXPECT_EQ(fs::file_size(destination), content.size());

    auto deleted = app.invoke("delete_artifact", json{{"artifactId", artifact["id"]}}.dump());
    ASSERT_TRUE(deleted.has_value());
    EXPECT_EQ(deleted->status, 200) << deleted->body;
    // The path was noted before the delete, so this looks at the very file that ingest created.
    EXPECT_FALSE(fs::exists(stored));
    app.stop();
}

}  // namespace
}  // namespace kestrune::desktop
