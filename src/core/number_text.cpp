#include "core/number_text.hpp"

#include "core/unicode.hpp"

namespace kestrune::core {

std::optional<uint64_t> parse_decimal_u64(std::string_view text, uint64_t max) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<uint64_t>(c - '0');
        if (value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::optional<uint64_t> parse_u64_text(std::string_view text) {
    return parse_decimal_u64(unicode::trim_unicode(text));
}

}  // namespace kestrune::core
