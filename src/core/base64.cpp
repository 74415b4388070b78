#include "core/base64.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace kestrune::core {
namespace base64_detail {
constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace base64_detail

std::string base64_encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    auto at = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
    for (; i + 3 <= bytes.size(); i += 3) {
        uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
        out += base64_detail::kBase64Alphabet[(v >> 18) & 63];
        out += base64_detail::kBase64Alphabet[(v >> 12) & 63];
        out += base64_detail::kBase64Alphabet[(v >> 6) & 63];
        out += base64_detail::kBase64Alphabet[v & 63];
    }
    size_t rest = bytes.size() - i;
    if (rest == 1) {
        uint32_t v = at(i) << 16;
        out += base64_detail::kBase64Alphabet[(v >> 18) & 63];
        out += base64_detail::kBase64Alphabet[(v >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        uint32_t v = (at(i) << 16) | (at(i + 1) << 8);
        out += base64_detail::kBase64Alphabet[(v >> 18) & 63];
        out += base64_detail::kBase64Alphabet[(v >> 12) & 63];
        out += base64_detail::kBase64Alphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

Result<std::string> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return fail(fmt::format("Invalid input length: {}", text.size()));
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        int pad = 0;
        if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
        uint32_t v = 0;
        for (size_t k = 0; k < 4; ++k) {
            char c = text[i + k];
            if (k >= 4 - static_cast<size_t>(pad)) {
                v <<= 6;
                continue;
            }
            int d = base64_detail::base64_value(c);
            if (d < 0)
                return fail(fmt::format("Invalid symbol {}, offset {}.",
                                        static_cast<int>(static_cast<unsigned char>(c)), i + k));
            v = (v << 6) | static_cast<uint32_t>(d);
        }
        // Canonical form: the bits that padding leaves unused must be zero.
        if ((pad == 1 && (v & 0xFF) != 0) || (pad == 2 && (v & 0xFFFF) != 0)) {
            return fail(fmt::format("Invalid last symbol {}, offset {}.",
                                    static_cast<int>(static_cast<unsigned char>(text[i + 3 - pad])), i + 3 - pad));
        }
        out += static_cast<char>((v >> 16) & 0xFF);
        if (pad < 2) out += static_cast<char>((v >> 8) & 0xFF);
        if (pad < 1) out += static_cast<char>(v & 0xFF);
    }
    return out;
}

}  // namespace kestrune::core
