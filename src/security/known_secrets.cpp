#include "security/known_secrets.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <unordered_set>

#include "core/unicode.hpp"
#include "security/redact.hpp"

namespace kestrune::security {
namespace known_secrets_detail {

// A value comes back from peers spelled in many ways: as sent; inside a JSON document, where any
// character may be written as "\uXXXX" (.NET writes "+" as "\u002B", PHP "/" as "\/", and each
// picks its own hex case) and a few have short escapes; inside a URL as "%XX"; form-encoded, with
// "+" for a space. One echo may mix them. So the text is matched character by character against
// the value, each character of the value in any of the spellings it may take there.

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The number written in `count` hex digits at `at`, if they are all there.
std::optional<uint32_t> hex_at(std::string_view text, std::size_t at, std::size_t count) {
    if (at + count > text.size()) return std::nullopt;
    uint32_t out = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const int d = hex_digit(text[at + i]);
        if (d < 0) return std::nullopt;
        out = out * 16 + static_cast<uint32_t>(d);
    }
    return out;
}

// JSON's short escape for `c` ("\n" for a line feed, "\/" for a slash...), 0 when it has none.
char short_escape(char32_t c) {
    switch (c) {
        case '"':
            return '"';
        case '\\':
            return '\\';
        case '/':
            return '/';
        case '\b':
            return 'b';
        case '\f':
            return 'f';
        case '\n':
            return 'n';
        case '\r':
            return 'r';
        case '\t':
            return 't';
        default:
            return 0;
    }
}

// The code point a JSON "\u" escape at `at` stands for (a surrogate pair as one), with the
// number of text bytes it takes.
std::optional<std::pair<char32_t, std::size_t>> unicode_escape_at(std::string_view text, std::size_t at) {
    if (at + 1 >= text.size() || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
    const auto unit = hex_at(text, at + 2, 4);
    if (!unit) return std::nullopt;
    if (*unit >= 0xD800 && *unit <= 0xDBFF && at + 7 < text.size() && text[at + 6] == '\\' && text[at + 7] == 'u') {
        if (const auto low = hex_at(text, at + 8, 4); low && *low >= 0xDC00 && *low <= 0xDFFF)
            return std::make_pair(static_cast<char32_t>(0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00)),
                                  std::size_t{12});
    }
    return std::make_pair(static_cast<char32_t>(*unit), std::size_t{6});
}

class SpellingMatcher {
public:
    SpellingMatcher(std::string_view value, std::string_view text) : value_(value), text_(text) {}

    // The end of an occurrence of the value that starts at `at` in the text, if one does.
    std::optional<std::size_t> match_at(std::size_t at) {
        failed_.clear();
        return match(0, at);
    }

private:
    // Ends in the text at which the character of the value at `j` (`bytes` long, code point `c`)
    // can end when its spelling starts at `k`. At most one of these begins with each text byte,
    // but for a backslash or a percent sign in the value, whose own escapes begin with themselves.
    template <typename Try>
    bool each_spelling(std::size_t j, std::size_t k, Try&& next) const {
        std::size_t end_j = j;
        const char32_t c = core::unicode::decode_next(value_, end_j);
        const std::string_view raw = value_.substr(j, end_j - j);
        if (text_.compare(k, raw.size(), raw) == 0 && next(k + raw.size())) return true;
        if (k >= text_.size()) return false;
        const char lead = text_[k];
        if (lead == '\\') {
            if (const char e = short_escape(c); e && k + 1 < text_.size() && text_[k + 1] == e && next(k + 2))
                return true;
            if (const auto u = unicode_escape_at(text_, k); u && u->first == c && next(k + u->second)) return true;
        } else if (lead == '%') {
            // Each byte of the character percent-encoded (any hex case).
            std::size_t at = k;
            for (const char b : raw) {
                const auto v = at < text_.size() && text_[at] == '%' ? hex_at(text_, at + 1, 2) : std::nullopt;
                if (!v || *v != static_cast<unsigned char>(b)) return false;
                at += 3;
            }
            if (next(at)) return true;
        } else if (lead == '+' && c == ' ') {
            if (next(k + 1)) return true;
        }
        return false;
    }

    std::optional<std::size_t> match(std::size_t j, std::size_t k) {
        if (j == value_.size()) return k;
        // Only an ambiguous character can lead back here by two ways; each way is tried once.
        const uint64_t key = (static_cast<uint64_t>(j) << 32) | static_cast<uint32_t>(k);
        if (failed_.contains(key)) return std::nullopt;
        std::optional<std::size_t> end;
        std::size_t next_j = j;
        core::unicode::decode_next(value_, next_j);
        each_spelling(j, k, [&](std::size_t after) {
            end = match(next_j, after);
            return end.has_value();
        });
        if (!end) failed_.insert(key);
        return end;
    }

    std::string_view value_;
    std::string_view text_;
    std::unordered_set<uint64_t> failed_;
};

}  // namespace known_secrets_detail

void KnownSecrets::add(std::string_view value) {
    const std::string_view trimmed = core::unicode::trim_unicode(value);
    if (trimmed.size() < kMinBytes) return;
    std::string form(trimmed);
    if (std::find(values_.begin(), values_.end(), form) != values_.end()) return;
    values_.push_back(std::move(form));
    std::stable_sort(values_.begin(), values_.end(),
                     [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

MaskedText KnownSecrets::mask(std::string_view text) const {
    std::string out(text);
    for (const auto& value : values_) {
        // Where an occurrence can begin: the value's first byte itself, or an escape.
        const std::string starts = std::string(1, value.front()) + "\\%";
        std::string masked;
        known_secrets_detail::SpellingMatcher matcher(value, out);
        std::size_t copied = 0;
        for (std::size_t at = out.find_first_of(starts); at != std::string::npos;) {
            if (const auto end = matcher.match_at(at)) {
                masked.append(out, copied, at - copied);
                masked.append(kFullMask);
                copied = *end;
                at = out.find_first_of(starts, *end);
            } else {
                at = out.find_first_of(starts, at + 1);
            }
        }
        if (copied == 0 && masked.empty()) continue;
        masked.append(out, copied);
        out = std::move(masked);
    }
    return MaskedText(redact_text(out));
}

}  // namespace kestrune::security
