// Lower-case hexadecimal text of bytes (digests, tokens, salts) and its reverse.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrune::core {

inline constexpr char kHexDigits[] = "0123456789abcdef";

// Two lower-case digits per byte.
std::string hex_encode(std::string_view bytes);
// The bytes of an even-length run of hexadecimal digits (either case); nothing for anything else.
std::optional<std::string> hex_decode(std::string_view text);

}  // namespace kestrune::core
