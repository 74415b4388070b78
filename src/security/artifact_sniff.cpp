#include "security/artifact_sniff.hpp"

#include <array>

#include "core/unicode.hpp"
#include "security/artifact_file.hpp"

namespace kestrune::security {

namespace artifact_sniff_detail {

uint8_t byte_at(std::string_view bytes, std::size_t i) {
    return static_cast<uint8_t>(bytes[i]);
}

bool starts_with_bytes(std::string_view bytes, std::initializer_list<uint8_t> prefix, std::size_t offset = 0) {
    if (bytes.size() < offset + prefix.size()) return false;
    std::size_t i = offset;
    for (uint8_t b : prefix) {
        if (byte_at(bytes, i++) != b) return false;
    }
    return true;
}

uint32_t be16(std::string_view bytes, std::size_t at) {
    return (uint32_t{byte_at(bytes, at)} << 8) | byte_at(bytes, at + 1);
}

uint32_t le16(std::string_view bytes, std::size_t at) {
    return uint32_t{byte_at(bytes, at)} | (uint32_t{byte_at(bytes, at + 1)} << 8);
}

uint32_t le24(std::string_view bytes, std::size_t at) {
    return le16(bytes, at) | (uint32_t{byte_at(bytes, at + 2)} << 16);
}

uint32_t be32(std::string_view bytes, std::size_t at) {
    return (be16(bytes, at) << 16) | be16(bytes, at + 2);
}

uint32_t le32(std::string_view bytes, std::size_t at) {
    return le16(bytes, at) | (le16(bytes, at + 2) << 16);
}

bool is_riff_form(std::string_view bytes, std::initializer_list<uint8_t> form) {
    return bytes.size() >= 12 && starts_with_bytes(bytes, {0x52, 0x49, 0x46, 0x46}) &&
           starts_with_bytes(bytes, form, 8);
}

std::optional<std::string> mime_by_signature(std::string_view b) {
    if (starts_with_bytes(b, {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A})) return "image/png";
    if (starts_with_bytes(b, {0xFF, 0xD8, 0xFF})) return "image/jpeg";
    if (starts_with_bytes(b, {0x47, 0x49, 0x46, 0x38, 0x37, 0x61}) ||
        starts_with_bytes(b, {0x47, 0x49, 0x46, 0x38, 0x39, 0x61}))
        return "image/gif";
    if (is_riff_form(b, {0x57, 0x45, 0x42, 0x50})) return "image/webp";
    if (starts_with_bytes(b, {0x25, 0x50, 0x44, 0x46, 0x2D})) return "application/pdf";
    if (is_riff_form(b, {0x57, 0x41, 0x56, 0x45})) return "audio/wav";
    if (starts_with_bytes(b, {0x49, 0x44, 0x33}) || starts_with_bytes(b, {0xFF, 0xFB})) return "audio/mpeg";
    if (starts_with_bytes(b, {0x4F, 0x67, 0x67, 0x53})) return "audio/ogg";
    if (starts_with_bytes(b, {0x66, 0x4C, 0x61, 0x43})) return "audio/flac";
    if (starts_with_bytes(b, {0x1A, 0x45, 0xDF, 0xA3})) return "audio/webm";
    return std::nullopt;
}

std::optional<std::string> mime_by_extension(const std::optional<std::string>& lower) {
    if (!lower) return std::nullopt;
    if (*lower == "png") return "image/png";
    if (*lower == "jpg" || *lower == "jpeg") return "image/jpeg";
    if (*lower == "gif") return "image/gif";
    if (*lower == "webp") return "image/webp";
    if (*lower == "wav") return "audio/wav";
    if (*lower == "mp3") return "audio/mpeg";
    if (*lower == "m4a") return "audio/mp4";
    return std::nullopt;
}

bool is_jpeg_start_of_frame(uint8_t marker) {
    return (marker >= 0xC0 && marker <= 0xC3) || (marker >= 0xC5 && marker <= 0xC7) ||
           (marker >= 0xC9 && marker <= 0xCB) || (marker >= 0xCD && marker <= 0xCF);
}

std::optional<ImageDimensions> jpeg_dimensions(std::string_view b) {
    const std::size_t len = b.size();
    if (len < 6 || !starts_with_bytes(b, {0xFF, 0xD8})) return std::nullopt;
    std::size_t p = 2;
    while (true) {
        if (byte_at(b, p) != 0xFF) {
            p += 1;
        } else {
            while (p < len && byte_at(b, p) == 0xFF) ++p;
            if (p >= len) return std::nullopt;
            const std::size_t m = p;
            const uint8_t marker = byte_at(b, m);
            const std::size_t n = m + 1;
            if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD9)) {
                p = n;
            } else {
                if (n + 1 >= len) return std::nullopt;
                const std::size_t segment = be16(b, n);
                if (segment < 2 || n + segment > len) return std::nullopt;
                if (is_jpeg_start_of_frame(marker) && segment >= 7) {
                    return ImageDimensions{be16(b, m + 6), be16(b, m + 4)};
                }
                p = n + segment;
            }
        }
        if (p + 3 >= len) return std::nullopt;
    }
}

}  // namespace artifact_sniff_detail

std::optional<std::string> artifact_file_extension(std::string_view file_name) {
    const auto dot = file_name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    auto extension = file_name.substr(dot + 1);
    if (!core::unicode::is_valid_utf8(extension)) return std::nullopt;
    return std::string(extension);
}

std::string detect_artifact_mime(std::string_view bytes, std::optional<std::string_view> extension) {
    namespace d = artifact_sniff_detail;
    if (auto by_signature = d::mime_by_signature(bytes)) return *by_signature;
    const auto lower = security::lowercase_ascii(extension);
    if (auto by_extension = d::mime_by_extension(lower)) return *by_extension;
    if (security::decode_text_bytes(bytes)) {
        return security::text_mime_for_extension(lower ? std::optional<std::string_view>(*lower) : std::nullopt);
    }
    return "application/octet-stream";
}

bool is_compressed_archive(std::string_view bytes) {
    namespace d = artifact_sniff_detail;
    return d::starts_with_bytes(bytes, {0x50, 0x4B, 0x03, 0x04}) || d::starts_with_bytes(bytes, {0x1F, 0x8B}) ||
           d::starts_with_bytes(bytes, {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C}) ||
           d::starts_with_bytes(bytes, {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07});
}

std::optional<ImageDimensions> image_dimensions(std::string_view mime_type, std::string_view bytes) {
    namespace d = artifact_sniff_detail;
    // The type may have come from the extension, so the fields are read without a signature
    // test unless the format names one.
    if (mime_type == "image/png") {
        if (bytes.size() < 24) return std::nullopt;
        return ImageDimensions{d::be32(bytes, 16), d::be32(bytes, 20)};
    }
    if (mime_type == "image/gif") {
        if (bytes.size() < 10) return std::nullopt;
        return ImageDimensions{d::le16(bytes, 6), d::le16(bytes, 8)};
    }
    if (mime_type == "image/webp") {
        if (bytes.size() < 30 || !d::starts_with_bytes(bytes, {0x56, 0x50, 0x38, 0x58}, 12)) return std::nullopt;
        return ImageDimensions{1 + d::le24(bytes, 24), 1 + d::le24(bytes, 27)};
    }
    if (mime_type == "image/jpeg") return d::jpeg_dimensions(bytes);
    return std::nullopt;
}

std::optional<uint64_t> wav_duration_ms(std::string_view bytes) {
    namespace d = artifact_sniff_detail;
    if (bytes.size() < 44 || !d::is_riff_form(bytes, {0x57, 0x41, 0x56, 0x45})) return std::nullopt;
    const uint64_t byte_rate = d::le32(bytes, 28);
    if (byte_rate == 0) return std::nullopt;
    uint64_t offset = 12;
    while (offset + 8 <= bytes.size()) {
        const uint64_t size = d::le32(bytes, offset + 4);
        if (d::starts_with_bytes(bytes, {0x64, 0x61, 0x74, 0x61}, offset)) return size * 1000 / byte_rate;
        offset += 8 + size + (size % 2);
    }
    return std::nullopt;
}

std::string raster_image_type(std::string_view bytes) {
    namespace d = artifact_sniff_detail;
    if (auto by_signature = d::mime_by_signature(bytes); by_signature && by_signature->starts_with("image/"))
        return *by_signature;
    if (d::starts_with_bytes(bytes, {0x42, 0x4D}) && bytes.size() >= 26) return "image/bmp";
    if (d::starts_with_bytes(bytes, {0x00, 0x00, 0x01, 0x00}) && bytes.size() >= 22) return "image/x-icon";
    if (d::starts_with_bytes(bytes, {0x66, 0x74, 0x79, 0x70, 0x61, 0x76, 0x69, 0x66}, 4) ||
        d::starts_with_bytes(bytes, {0x66, 0x74, 0x79, 0x70, 0x61, 0x76, 0x69, 0x73}, 4))
        return "image/avif";
    return {};
}

std::string raster_image_type_of_name(std::string_view file_name) {
    const auto ext = artifact_file_extension(file_name);
    if (!ext) return {};
    const std::string lower = *security::lowercase_ascii(std::string_view(*ext));
    if (lower == "png") return "image/png";
    if (lower == "jpg" || lower == "jpeg") return "image/jpeg";
    if (lower == "gif") return "image/gif";
    if (lower == "webp") return "image/webp";
    if (lower == "bmp") return "image/bmp";
    if (lower == "ico") return "image/x-icon";
    if (lower == "avif") return "image/avif";
    return {};
}

}  // namespace kestrune::security
