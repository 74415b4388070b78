#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/digest.hpp"
#include "security/artifact_file.hpp"
#include "support/temp_dir.hpp"

namespace kestrune::test {
namespace {

namespace sec = kestrune::security;
namespace fs = std::filesystem;

void write_bytes(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

class ArtifactFileTest : public ::testing::Test {
protected:
    fs::path dir() const { return temp_.path() / "artifacts"; }
    TempDir temp_{"kestrune-artifact"};
};

TEST_F(ArtifactFileTest, ReadsAFileInsideTheFolderWhoseSizeAndDigestMatch) {
    const std::string bytes = std::string("PNG\0\x01\x02 data", 12);
    write_bytes(dir() / "ab" / "file.bin", bytes);
    auto digest = core::sha256_hex(bytes);
    auto read = sec::read_verified_artifact_file(dir(), (dir() / "ab" / "file.bin").string(),
                                                 static_cast<int64_t>(bytes.size()), digest);
    ASSERT_TRUE(read) << read.error().full_text();
    EXPECT_EQ(*read, bytes);
    // A path that wanders but stays inside, and a link that stays inside, are fine.
    fs::create_symlink(dir() / "ab" / "file.bin", dir() / "inside-link");
    EXPECT_TRUE(sec::read_verified_artifact_file(dir(), (dir() / "ab" / ".." / "ab" / "file.bin").string(),
                                                 static_cast<int64_t>(bytes.size()), digest));
    EXPECT_TRUE(sec::read_verified_artifact_file(dir(), (dir() / "inside-link").string(),
                                                 static_cast<int64_t>(bytes.size()), digest));
}

TEST_F(ArtifactFileTest, RefusalsCarryTheirFixedTexts) {
    const std::string bytes = "stored artifact bytes";
    auto digest = core::sha256_hex(bytes);
    auto size = static_cast<int64_t>(bytes.size());
    write_bytes(dir() / "good.txt", bytes);
    write_bytes(temp_.path() / "outside.txt", bytes);
    write_bytes(temp_.path() / "artifacts-sibling" / "x.txt", bytes);
    fs::create_symlink(temp_.path() / "outside.txt", dir() / "link-out");
    std::string upper = digest;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string flipped = bytes;
    flipped[0] = 'S';
    write_bytes(dir() / "same-length.txt", flipped);

    struct Case {
        std::string path;
        int64_t size;
        std::string sha;
        std::string_view error;
    };
    const std::vector<Case> cases = {
        {(temp_.path() / "outside.txt").string(), size, digest, sec::kArtifactEscapedError},
        {(dir() / ".." / "outside.txt").string(), size, digest, sec::kArtifactEscapedError},
        {(dir() / "link-out").string(), size, digest, sec::kArtifactEscapedError},
        // A sibling whose name merely starts like the folder is outside it.
        {(temp_.path() / "artifacts-sibling" / "x.txt").string(), size, digest, sec::kArtifactEscapedError},
        {(dir() / "good.txt").string(), size + 1, digest, sec::kArtifactSizeMismatchError},
        {(dir() / "good.txt").string(), -1, digest, sec::kArtifactSizeMismatchError},
        {(dir() / "same-length.txt").string(), size, digest, sec::kArtifactIntegrityError},
        {(dir() / "good.txt").string(), size, upper, sec::kArtifactIntegrityError},
    };
    for (const auto& c : cases) {
        auto read = sec::read_verified_artifact_file(dir(), c.path, c.size, c.sha);
        ASSERT_FALSE(read) << c.path;
        EXPECT_EQ(read.error().message(), c.error) << c.path;
        EXPECT_TRUE(read.error().causes().empty());
    }
    // A missing file fails with the file system's error.
    auto missing = sec::read_verified_artifact_file(dir(), (dir() / "gone.txt").string(), size, digest);
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message().find("No such file or directory"), std::string::npos)
        << missing.error().message();
}

TEST_F(ArtifactFileTest, SizeLimitIsCheckedBeforeTheSizeComparison) {
    std::string at_limit(sec::kArtifactSizeLimit, 'a');
    write_bytes(dir() / "limit.bin", at_limit);
    auto digest = core::sha256_hex(at_limit);
    auto read = sec::read_verified_artifact_file(dir(), (dir() / "limit.bin").string(),
                                                 static_cast<int64_t>(at_limit.size()), digest);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->size(), sec::kArtifactSizeLimit);

    at_limit.push_back('a');
    write_bytes(dir() / "over.bin", at_limit);
    auto over = sec::read_verified_artifact_file(dir(), (dir() / "over.bin").string(),
                                                 static_cast<int64_t>(at_limit.size()), core::sha256_hex(at_limit));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message(), sec::kArtifactTooLargeError);
}

TEST(ArtifactHelpers, TextMimeForExtension) {
    const std::pair<std::optional<std::string_view>, const char*> cases[] = {
        {"md", "text/markdown"}, {"markdown", "text/markdown"}, {"htm", "text/html"}, {"html", "text/html"},
        {"css", "text/css"},     {"csv", "text/csv"},           {"xml", "text/xml"},  {"json", "application/json"},
        {"MD", "text/plain"},    {"txt", "text/plain"},         {"", "text/plain"},   {std::nullopt, "text/plain"},
    };
    for (const auto& [ext, mime] : cases) EXPECT_EQ(sec::text_mime_for_extension(ext), mime) << ext.value_or("none");
    EXPECT_EQ(sec::text_mime_for_extension(sec::lowercase_ascii("MD")), "text/markdown");
}

TEST(ArtifactHelpers, LowercaseAsciiAndDecodeTextBytes) {
    EXPECT_EQ(sec::lowercase_ascii("AbC-\u00c9"), std::optional<std::string>("abc-\u00c9"));
    EXPECT_EQ(sec::lowercase_ascii(std::nullopt), std::nullopt);

    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"plain text", "plain text"},
        {"\xEF\xBB\xBFwith mark", "with mark"},
        {"\xEF\xBB\xBF\xEF\xBB\xBFtwo marks", "\xEF\xBB\xBFtwo marks"},
        {std::string("nul\0inside", 10), std::nullopt},
        {"bad \xC3\x28", std::nullopt},
        {"\xED\xA0\x80 surrogate", std::nullopt},
        {"\u4e2d\u6587", "\u4e2d\u6587"},
        {"", ""},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(sec::decode_text_bytes(bytes), text) << bytes;
}

TEST(ArtifactHelpers, PathDisplayName) {
    const std::pair<const char*, const char*> cases[] = {
        {"/home/u/project", "project"},
        {"/home/u/project/", "project"},
        {"project", "project"},
        {"/", "/"},
        {"", ""},
        {"/home/u/..", "/home/u/.."},
        {"/home/u/.", "u"},
        {"a/b\xff", "b\ufffd"},
        {"./", "./"},
    };
    for (const auto& [path, name] : cases) EXPECT_EQ(sec::path_display_name(path), name) << path;
}

TEST(ArtifactHelpers, NormalizePathText) {
    auto cwd = fs::current_path().string();
    auto parent = fs::current_path().parent_path().string();
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"  \t\u3000 ", ""},
        {"/", "/"},
        {"//", "/"},
        {"/home/u/project/", "/home/u/project"},
        {"/home/u/project//", "/home/u/project"},
        {"  /home/./u/../v/  ", "/home/v"},
        {"/../..", "/"},
        {"/a/b/../../..", "/"},
        {"rel/dir", cwd + "/rel/dir"},
        {"..", parent},
        {"/a\\b", "/a\\b"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(sec::normalize_path_text(in), out) << in;
}

}  // namespace
}  // namespace kestrune::test
