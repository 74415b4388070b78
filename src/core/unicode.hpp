// Unicode helpers over ICU: full lower-casing, the White_Space property, trimming, character
// (code point) counts, UTF-8 validity and repair, and truncation at a character boundary.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::core::unicode {

// Full (not only one-to-one) lower-casing, locale-independent: "İ" -> "i̇", "ẞ" -> "ß".
// Invalid UTF-8 is repaired first.
std::string to_lower_full(std::string_view text);
// Full upper-casing, locale-independent ("ß" -> "SS").
std::string to_upper_full(std::string_view text);

// The Unicode White_Space property (U+0009–U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000–U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_white_space(char32_t c);
// The Alphabetic property.
bool is_alphabetic(char32_t c);
// The number categories: decimal digits (Nd), letter numbers (Nl) and other numbers (No).
bool is_numeric(char32_t c);
// Characters that show as nothing (or move what follows): controls (Cc: NUL, line breaks, ESC),
// format characters (Cf: zero-width spaces and joiners, direction marks and overrides, the byte
// order mark), line and paragraph separators, and the other default-ignorable code points
// (fillers, variation selectors).
bool is_invisible(char32_t c);
// Whether the text holds such a character; `shown` gets the text with each one written as
// "<U+XXXX>" (at least four hex digits), so that what is there can be seen.
bool has_invisible(std::string_view text, std::string* shown = nullptr);

// Removes leading and/or trailing White_Space characters.
std::string_view trim_unicode(std::string_view text);
std::string_view trim_start_unicode(std::string_view text);
std::string_view trim_end_unicode(std::string_view text);
// True when nothing is left after trimming.
bool is_blank(std::string_view text);
// The pieces between runs of White_Space characters, without empty pieces.
std::vector<std::string_view> split_white_space(std::string_view text);

// Number of code points (an invalid byte counts as one, as its replacement would).
std::size_t char_count(std::string_view text);

bool is_valid_utf8(std::string_view text);
// Replaces each maximal invalid subsequence with U+FFFD.
std::string repair_utf8(std::string_view text);

// The longest prefix of at most `max_bytes` bytes that does not split a character.
std::string_view truncate_bytes(std::string_view text, std::size_t max_bytes);
// The first `max_chars` code points.
std::string_view truncate_chars(std::string_view text, std::size_t max_chars);

// Error texts quote what they were given at most this far: a reply must not carry a pasted
// document (or 30 MB of it) back to the caller.
inline constexpr std::size_t kMaxEchoChars = 200;
// `text` itself when it has at most kMaxEchoChars code points; else its first kMaxEchoChars
// followed by "…".
std::string echo_excerpt(std::string_view text);

// Decodes one code point at `pos` (advancing it); invalid bytes give U+FFFD and advance by one
// maximal invalid subsequence.
char32_t decode_next(std::string_view text, std::size_t& pos);
// Appends the UTF-8 encoding of `c`.
void append_utf8(std::string& out, char32_t c);

}  // namespace kestrune::core::unicode
