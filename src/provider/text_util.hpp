// Small text helpers of the provider layer: trimming Unicode white space and cutting text by
// characters (code points) rather than bytes, as the error texts of model calls count them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrune::provider::text_util {

// Removes Unicode white space (the White_Space property) at both ends of UTF-8 text.
std::string_view trim_white_space(std::string_view text);

// Number of characters (code points) of valid UTF-8 text.
std::size_t char_count(std::string_view text);

// The first `count` characters of valid UTF-8 text (the whole text when it is shorter).
std::string_view prefix_chars(std::string_view text, std::size_t count);

// The bytes as UTF-8 text, invalid sequences replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace kestrune::provider::text_util
