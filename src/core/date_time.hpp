// RFC 3339 date-time texts ("2024-05-01T12:30:00.25+02:00") read as Unix time in milliseconds.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kestrune::core {

// A full RFC 3339 date-time: date, "T", "t" or a space, time with an optional fraction of a
// second (kept to the millisecond, further digits dropped), and a required offset ("Z", "z" or
// "+hh:mm"/"-hh:mm"). Anything else, an impossible date or time included, gives nothing. A leap
// second (":60") counts as the first instant of the next minute.
std::optional<int64_t> parse_rfc3339_ms(std::string_view text);

}  // namespace kestrune::core
