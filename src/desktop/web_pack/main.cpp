// Build step: packs the built web interface (web/dist) into one blob that the desktop library
// embeds with .incbin. Each file is stored brotli-compressed under its URL path, and every
// script carries the CSP source of its SHA-256 digest.
//
// Usage: kestrune_web_pack <dist-dir | --empty> <out.bin> <out-digest.h>
//
// Blob layout (little-endian): "KWA1", u32 count, then per entry u32 key length, key bytes,
// u32 source length, source bytes, u64 raw size, u64 compressed size, compressed bytes.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <brotli/encode.h>

#include "core/base64.hpp"
#include "core/digest.hpp"
#include "core/hex.hpp"

namespace fs = std::filesystem;

namespace {

std::string read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool compress(const std::string& raw, std::string& out) {
    size_t bound = BrotliEncoderMaxCompressedSize(raw.size());
    if (bound == 0) bound = raw.size() + 1024;
    out.resize(bound);
    size_t out_size = out.size();
    // Quality 9 keeps large bundles quick to pack at a ratio close to the slowest settings.
    if (!BrotliEncoderCompress(9, 24, BROTLI_MODE_GENERIC, raw.size(), reinterpret_cast<const uint8_t*>(raw.data()),
                               &out_size, reinterpret_cast<uint8_t*>(out.data())))
        return false;
    out.resize(out_size);
    return true;
}

void put_u32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}
void put_u64(std::string& out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

bool write_if_changed(const fs::path& path, const std::string& content) {
    std::error_code ec;
    if (fs::exists(path, ec) && read_whole(path) == content) return true;
    fs::path tmp = path;
    tmp += ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        if (!out) return false;
    }
    fs::rename(tmp, path, ec);
    return !ec;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: kestrune_web_pack <dist-dir|--empty> <out.bin> <out-digest.h>\n");
        return 2;
    }
    const std::string input = argv[1];
    std::vector<fs::path> files;
    fs::path root;
    if (input != "--empty") {
        root = fs::path(input);
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            if (!it->is_regular_file()) continue;
            auto rel = fs::relative(it->path(), root);
            bool hidden = false;
            for (const auto& part : rel)
                if (part.string().starts_with(".")) hidden = true;
            if (!hidden) files.push_back(rel);
        }
        if (ec) {
            std::fprintf(stderr, "kestrune_web_pack: cannot read %s: %s\n", input.c_str(), ec.message().c_str());
            return 1;
        }
    }
    std::sort(files.begin(), files.end());

    std::string blob = "KWA1";
    put_u32(blob, static_cast<uint32_t>(files.size()));
    for (const auto& rel : files) {
        const std::string key = "/" + rel.generic_string();
        const std::string raw = read_whole(root / rel);
        std::string packed;
        if (!compress(raw, packed)) {
            std::fprintf(stderr, "kestrune_web_pack: brotli failed on %s\n", key.c_str());
            return 1;
        }
        std::string source;
        if (key.ends_with(".js"))
            source = "'sha256-" + kestrune::core::base64_encode(kestrune::core::sha256(raw)) + "'";
        put_u32(blob, static_cast<uint32_t>(key.size()));
        blob += key;
        put_u32(blob, static_cast<uint32_t>(source.size()));
        blob += source;
        put_u64(blob, raw.size());
        put_u64(blob, packed.size());
        blob += packed;
    }
    // The digest header changes whenever the blob does, so compiler caches see a new input.
    const std::string header =
        "#define KESTRUNE_WEB_BLOB_DIGEST \"" + kestrune::core::hex_encode(kestrune::core::sha256(blob)) + "\"\n";
    if (!write_if_changed(argv[2], blob) || !write_if_changed(argv[3], header)) {
        std::fprintf(stderr, "kestrune_web_pack: cannot write output\n");
        return 1;
    }
    return 0;
}
