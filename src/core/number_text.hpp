// Unsigned decimal numbers read from text that programs and system files print: digits only,
// with an optional leading "+", never a sign, a space inside, a unit or an overflow.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace kestrune::core {

// One optional "+" and one or more ASCII digits whose value is at most `max`; anything else
// (empty, a lone "+", "-5", "5 GB", an overflow) gives nothing. No white space is skipped.
std::optional<uint64_t> parse_decimal_u64(std::string_view text,
                                          uint64_t max = std::numeric_limits<uint64_t>::max());

// The same after leading and trailing (Unicode) white space is removed: " 17179869184\n" reads.
std::optional<uint64_t> parse_u64_text(std::string_view text);

}  // namespace kestrune::core
