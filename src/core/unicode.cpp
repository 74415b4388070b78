// Unicode helpers. Case mapping and properties come from ICU; UTF-8 decoding is done here so
// that invalid input is handled the same way everywhere (one U+FFFD per maximal invalid
// subsequence).
#include "core/unicode.hpp"

#include <dlfcn.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/uvernum.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "core/library_symbols.hpp"
#include "core/log.hpp"

namespace kestrune::core::unicode {

namespace {

// ICU is loaded the first time a case mapping or a character property is asked for, not linked:
// a start needs none, and libicuuc (with its data library) would be mapped and relocated before
// main() on every one. Its entry points carry the version in their names (u_strToLower_72).
struct IcuLibrary {
    decltype(&::u_strToLower) str_to_lower;
    decltype(&::u_strToUpper) str_to_upper;
    decltype(&::u_hasBinaryProperty) has_binary_property;
    decltype(&::u_charType) char_type;
};

#define KESTRUNE_ICU_TEXT2(name) #name
#define KESTRUNE_ICU_TEXT(name) KESTRUNE_ICU_TEXT2(name)

constexpr LoadableLibrary kIcu{"libicuuc.so." U_ICU_VERSION_SHORT, "ICU", "libicu" U_ICU_VERSION_SHORT};

// The table, or null when ICU cannot be loaded. These helpers answer for every text the process
// handles and cannot fail, so a missing ICU does not end the process: the answers fall back to
// plain rules (below) and the log says once what is missing and which package brings it.
const IcuLibrary* icu() {
    static IcuLibrary lib;
    static const IcuLibrary* loaded = nullptr;
    static std::once_flag once;
    std::call_once(once, [] {
        auto unavailable = [](const Error& error) {
            log::error("kestrune_core::unicode",
                       "ICU is not available: letter case and character classes are known for ASCII only",
                       {{"error", error.full_text()}});
        };
        // Kept for the life of the process.
        auto handle = open_library(kIcu);
        if (!handle) return unavailable(handle.error());
        std::string missing;
        resolve_symbol(*handle, KESTRUNE_ICU_TEXT(u_strToLower), &lib.str_to_lower, &missing);
        resolve_symbol(*handle, KESTRUNE_ICU_TEXT(u_strToUpper), &lib.str_to_upper, &missing);
        resolve_symbol(*handle, KESTRUNE_ICU_TEXT(u_hasBinaryProperty), &lib.has_binary_property, &missing);
        resolve_symbol(*handle, KESTRUNE_ICU_TEXT(u_charType), &lib.char_type, &missing);
        if (!missing.empty()) return unavailable(missing_function_error(kIcu, missing));
        loaded = &lib;
    });
    return loaded;
}

#undef KESTRUNE_ICU_TEXT
#undef KESTRUNE_ICU_TEXT2

// The plain rules used without ICU. White space is the fixed list of the White_Space property;
// invisible characters are the controls, separators and default-ignorable code points listed
// here; letter case and number classes are those of ASCII, and every other character that is
// neither space nor invisible counts as a letter (so words of other scripts stay words).
bool plain_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool plain_invisible(char32_t c) {
    struct Range {
        char32_t first, last;
    };
    static constexpr Range kRanges[] = {
        {0x00, 0x1F},       {0x7F, 0x9F},       {0xAD, 0xAD},     {0x34F, 0x34F},   {0x600, 0x605},
        {0x61C, 0x61C},     {0x6DD, 0x6DD},     {0x70F, 0x70F},   {0x115F, 0x1160}, {0x17B4, 0x17B5},
        {0x180B, 0x180F},   {0x200B, 0x200F},   {0x2028, 0x202E}, {0x2060, 0x206F}, {0x3164, 0x3164},
        {0xFE00, 0xFE0F},   {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0}, {0xFFF0, 0xFFFB}, {0x1BCA0, 0x1BCA3},
        {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
    };
    for (const auto& r : kRanges)
        if (c >= r.first && c <= r.last) return true;
    return false;
}

bool plain_alphabetic(char32_t c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    return c >= 0xC0 && !plain_white_space(c) && !plain_invisible(c) && !(c >= 0x2000 && c <= 0x2BFF) &&
           !(c >= 0x3000 && c <= 0x303F);
}

std::string plain_map_case(std::string_view text, bool upper) {
    std::string out = repair_utf8(text);
    for (char& ch : out) {
        if (upper && ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
        if (!upper && ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    return out;
}

// Converts UTF-8 (repaired) to UTF-16 for ICU.
std::u16string unicode_to_utf16(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const char32_t c = decode_next(text, pos);
        if (c >= 0x10000) {
            const char32_t v = c - 0x10000;
            out += static_cast<char16_t>(0xD800 + (v >> 10));
            out += static_cast<char16_t>(0xDC00 + (v & 0x3ff));
        } else {
            out += static_cast<char16_t>(c);
        }
    }
    return out;
}

std::string unicode_from_utf16(const char16_t* s, std::size_t n) {
    std::string out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        char32_t c = s[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        append_utf8(out, c);
    }
    return out;
}

template <class CaseFn>
std::string unicode_map_case(std::string_view text, CaseFn fn) {
    const std::u16string src = unicode_to_utf16(text);
    std::vector<UChar> dest(src.size() + 16);
    UErrorCode status = U_ZERO_ERROR;
    int32_t len = fn(dest.data(), static_cast<int32_t>(dest.size()), reinterpret_cast<const UChar*>(src.data()),
                     static_cast<int32_t>(src.size()), "", &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        dest.resize(static_cast<std::size_t>(len) + 1);
        status = U_ZERO_ERROR;
        len = fn(dest.data(), static_cast<int32_t>(dest.size()), reinterpret_cast<const UChar*>(src.data()),
                 static_cast<int32_t>(src.size()), "", &status);
    }
    if (U_FAILURE(status)) return repair_utf8(text);
    return unicode_from_utf16(reinterpret_cast<const char16_t*>(dest.data()), static_cast<std::size_t>(len));
}

}  // namespace

char32_t decode_next(std::string_view text, std::size_t& pos) {
    const auto b0 = static_cast<unsigned char>(text[pos]);
    if (b0 < 0x80) {
        ++pos;
        return b0;
    }
    auto byte_at = [&](std::size_t k) -> int {
        return pos + k < text.size() ? static_cast<unsigned char>(text[pos + k]) : -1;
    };
    int need = 0;
    char32_t c = 0;
    int lo = 0x80;
    int hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        c = b0 & 0x1f;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        c = b0 & 0x0f;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        c = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        ++pos;
        return 0xFFFD;
    }
    // The first continuation byte has a narrower range for some lead bytes.
    for (int k = 1; k <= need; ++k) {
        const int b = byte_at(static_cast<std::size_t>(k));
        const int min = k == 1 ? lo : 0x80;
        const int max = k == 1 ? hi : 0xBF;
        if (b < min || b > max) {
            pos += static_cast<std::size_t>(k);  // the maximal invalid prefix
            return 0xFFFD;
        }
        c = (c << 6) | static_cast<char32_t>(b & 0x3f);
    }
    pos += static_cast<std::size_t>(need) + 1;
    return c;
}

void append_utf8(std::string& out, char32_t c) {
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    }
}

bool is_valid_utf8(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto b = static_cast<unsigned char>(text[pos]);
        if (b < 0x80) {
            ++pos;
            continue;
        }
        const std::size_t start = pos;
        const char32_t c = decode_next(text, pos);
        if (c == 0xFFFD) {
            // A real U+FFFD is three bytes EF BF BD; anything else was invalid.
            if (pos - start != 3 || text.substr(start, 3) != "\xEF\xBF\xBD") return false;
        }
    }
    return true;
}

std::string repair_utf8(std::string_view text) {
    if (is_valid_utf8(text)) return std::string(text);
    std::string out;
    out.reserve(text.size() + 8);
    std::size_t pos = 0;
    while (pos < text.size()) append_utf8(out, decode_next(text, pos));
    return out;
}

std::string to_lower_full(std::string_view text) {
    const IcuLibrary* lib = icu();
    if (!lib) return plain_map_case(text, false);
    return unicode_map_case(text, lib->str_to_lower);
}
std::string to_upper_full(std::string_view text) {
    const IcuLibrary* lib = icu();
    if (!lib) return plain_map_case(text, true);
    return unicode_map_case(text, lib->str_to_upper);
}

bool is_white_space(char32_t c) {
    const IcuLibrary* lib = icu();
    if (!lib) return plain_white_space(c);
    return lib->has_binary_property(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

bool is_alphabetic(char32_t c) {
    const IcuLibrary* lib = icu();
    if (!lib) return plain_alphabetic(c);
    return lib->has_binary_property(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

bool is_numeric(char32_t c) {
    const IcuLibrary* lib = icu();
    if (!lib) return c >= '0' && c <= '9';
    const auto type = lib->char_type(static_cast<UChar32>(c));
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_invisible(char32_t c) {
    const IcuLibrary* lib = icu();
    if (!lib) return plain_invisible(c);
    const auto type = lib->char_type(static_cast<UChar32>(c));
    return type == U_CONTROL_CHAR || type == U_FORMAT_CHAR || type == U_LINE_SEPARATOR ||
           type == U_PARAGRAPH_SEPARATOR ||
           lib->has_binary_property(static_cast<UChar32>(c), UCHAR_DEFAULT_IGNORABLE_CODE_POINT);
}

bool has_invisible(std::string_view text, std::string* shown) {
    bool any = false;
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t start = pos;
        const char32_t c = decode_next(text, pos);
        if (!is_invisible(c)) {
            out.append(text.substr(start, pos - start));
            continue;
        }
        any = true;
        char code[16];
        std::snprintf(code, sizeof code, "<U+%04X>", static_cast<unsigned>(c));
        out += code;
    }
    if (shown) *shown = std::move(out);
    return any;
}

std::string_view trim_start_unicode(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t next = pos;
        const auto b = static_cast<unsigned char>(text[pos]);
        const char32_t c = decode_next(text, next);
        if (c == 0xFFFD && b != 0xEF) break;
        if (!is_white_space(c)) break;
        pos = next;
    }
    return text.substr(pos);
}

std::string_view trim_end_unicode(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0) {
        // Step back to the start of the last character (at most 4 bytes back).
        std::size_t start = end - 1;
        while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        std::size_t next = start;
        const char32_t c = decode_next(text, next);
        if (next != end || !is_white_space(c)) break;
        end = start;
    }
    return text.substr(0, end);
}

std::string_view trim_unicode(std::string_view text) {
    return trim_end_unicode(trim_start_unicode(text));
}

std::vector<std::string_view> split_white_space(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t start = std::string_view::npos;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t next = pos;
        const bool space = is_white_space(decode_next(text, next));
        if (space && start != std::string_view::npos) {
            pieces.push_back(text.substr(start, pos - start));
            start = std::string_view::npos;
        } else if (!space && start == std::string_view::npos) {
            start = pos;
        }
        pos = next;
    }
    if (start != std::string_view::npos) pieces.push_back(text.substr(start));
    return pieces;
}

bool is_blank(std::string_view text) {
    return trim_unicode(text).empty();
}

std::size_t char_count(std::string_view text) {
    std::size_t n = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        decode_next(text, pos);
        ++n;
    }
    return n;
}

std::string_view truncate_bytes(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t next = pos;
        decode_next(text, next);
        if (next > max_bytes) break;
        pos = next;
    }
    return text.substr(0, pos);
}

std::string_view truncate_chars(std::string_view text, std::size_t max_chars) {
    std::size_t pos = 0;
    for (std::size_t n = 0; n < max_chars && pos < text.size(); ++n) decode_next(text, pos);
    return text.substr(0, pos);
}

std::string echo_excerpt(std::string_view text) {
    std::string_view head = truncate_chars(text, kMaxEchoChars);
    if (head.size() == text.size()) return std::string(text);
    return std::string(head) + "\xe2\x80\xa6";
}

}  // namespace kestrune::core::unicode
