#include <gtest/gtest.h>

#include <string>

#include "security/artifact_sniff.hpp"

namespace kestrune::security {
namespace {

TEST(RasterImageType, SignaturesGiveTheirTypeAndEverythingElseNone) {
    const std::string png("\x89PNG\r\n\x1a\n", 8);
    struct Case {
        const char* what;
        std::string bytes;
        std::string type;
    };
    const Case cases[] = {
        {"png", png + std::string(16, 'p'), "image/png"},
        {"jpeg", "\xff\xd8\xff\xe0" + std::string(8, 'j'), "image/jpeg"},
        {"gif87", "GIF87a" + std::string(8, 'g'), "image/gif"},
        {"webp", std::string("RIFF\x10\x00\x00\x00WEBP", 12), "image/webp"},
        {"short riff", "RIFF", ""},
        {"bmp", "BM" + std::string(24, 'b'), "image/bmp"},
        {"bmp cut short", "BM" + std::string(23, 'b'), ""},
        {"ico", std::string("\x00\x00\x01\x00", 4) + std::string(18, 'i'), "image/x-icon"},
        {"ico cut short", std::string("\x00\x00\x01\x00", 4) + std::string(17, 'i'), ""},
        {"avif", std::string("\x00\x00\x00\x1c", 4) + "ftypavif", "image/avif"},
        {"avif sequence", std::string("\x00\x00\x00\x1c", 4) + "ftypavis", "image/avif"},
        // Typed for attachments, but never a picture the page may be handed.
        {"pdf", "%PDF-1.7", ""},
        {"wav", std::string("RIFF\x10\x00\x00\x00WAVE", 12), ""},
        {"svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>", ""},
        {"empty", "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(raster_image_type(c.bytes), c.type) << c.what;
}

TEST(RasterImageType, NamesPromiseTheirTypeInAnyCase) {
    struct Case {
        const char* name;
        std::string type;
    };
    const Case cases[] = {
        {"a.png", "image/png"},
        {"B.JPG", "image/jpeg"},
        {"c.Jpeg", "image/jpeg"},
        {"d.gif", "image/gif"},
        {"e.webp", "image/webp"},
        {"f.BMP", "image/bmp"},
        {"g.ico", "image/x-icon"},
        {"h.avif", "image/avif"},
        {"i.svg", ""},
        {"j.png.txt", ""},
        {".png", ""},
        {"noextension", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(raster_image_type_of_name(c.name), c.type) << c.name;
}

}  // namespace
}  // namespace kestrune::security
