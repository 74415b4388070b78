#include "provider/text_util.hpp"

#include "core/unicode.hpp"
#include "provider/sse.hpp"

namespace kestrune::provider::text_util {

namespace {

bool tu_is_continuation(unsigned char b) {
    return (b & 0xC0) == 0x80;
}

// Decodes the character of valid UTF-8 that starts at `at` and spans `len` bytes.
char32_t tu_decode_at(std::string_view text, std::size_t at, std::size_t len) {
    auto b0 = static_cast<unsigned char>(text[at]);
    if (len == 1) return b0;
    char32_t cp = b0 & (0xFF >> (len + 1));
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[at + k]) & 0x3F);
    return cp;
}

std::size_t tu_char_len(std::string_view text, std::size_t at) {
    std::size_t len = 1;
    while (at + len < text.size() && tu_is_continuation(static_cast<unsigned char>(text[at + len]))) ++len;
    return len;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t len = tu_char_len(text, begin);
        if (!core::unicode::is_white_space(tu_decode_at(text, begin, len))) break;
        begin += len;
    }
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && tu_is_continuation(static_cast<unsigned char>(text[start]))) --start;
        if (!core::unicode::is_white_space(tu_decode_at(text, start, end - start))) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::size_t char_count(std::string_view text) {
    std::size_t n = 0;
    for (char c : text) n += tu_is_continuation(static_cast<unsigned char>(c)) ? 0 : 1;
    return n;
}

std::string_view prefix_chars(std::string_view text, std::size_t count) {
    std::size_t at = 0;
    for (std::size_t seen = 0; at < text.size() && seen < count; ++seen) at += tu_char_len(text, at);
    return text.substr(0, at);
}

std::string lossy_utf8(std::string_view bytes) {
    Utf8StreamDecoder decoder;
    std::string out = decoder.decode(bytes);
    out += decoder.finish();
    return out;
}

}  // namespace kestrune::provider::text_util
