#include "core/date_time.hpp"

#include <chrono>

namespace kestrune::core {

namespace {

// Reads exactly `width` ASCII digits at `pos`.
std::optional<int> dt_digits(std::string_view text, std::size_t pos, std::size_t width) {
    if (pos + width > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = pos; i < pos + width; ++i) {
        char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

bool dt_char_at(std::string_view text, std::size_t pos, char expected) {
    return pos < text.size() && text[pos] == expected;
}

}  // namespace

std::optional<int64_t> parse_rfc3339_ms(std::string_view text) {
    auto year = dt_digits(text, 0, 4);
    auto month = dt_digits(text, 5, 2);
    auto day = dt_digits(text, 8, 2);
    if (!year || !month || !day || !dt_char_at(text, 4, '-') || !dt_char_at(text, 7, '-')) return std::nullopt;
    if (text.size() <= 10 || (text[10] != 'T' && text[10] != 't' && text[10] != ' ')) return std::nullopt;
    auto hour = dt_digits(text, 11, 2);
    auto minute = dt_digits(text, 14, 2);
    auto second = dt_digits(text, 17, 2);
    if (!hour || !minute || !second || !dt_char_at(text, 13, ':') || !dt_char_at(text, 16, ':')) return std::nullopt;
    if (*hour > 23 || *minute > 59 || *second > 60) return std::nullopt;

    std::size_t pos = 19;
    int64_t millis = 0;
    if (dt_char_at(text, pos, '.')) {
        ++pos;
        std::size_t digits = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            if (digits < 3) millis = millis * 10 + (text[pos] - '0');
            ++digits;
            ++pos;
        }
        if (digits == 0) return std::nullopt;
        for (std::size_t d = digits; d < 3; ++d) millis *= 10;
    }

    int64_t offset_minutes = 0;
    if (pos >= text.size()) return std::nullopt;
    if (text[pos] == 'Z' || text[pos] == 'z') {
        ++pos;
    } else if (text[pos] == '+' || text[pos] == '-') {
        auto off_hour = dt_digits(text, pos + 1, 2);
        auto off_minute = dt_digits(text, pos + 4, 2);
        if (!off_hour || !off_minute || !dt_char_at(text, pos + 3, ':')) return std::nullopt;
        if (*off_hour > 23 || *off_minute > 59) return std::nullopt;
        offset_minutes = *off_hour * 60 + *off_minute;
        if (text[pos] == '-') offset_minutes = -offset_minutes;
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != text.size()) return std::nullopt;

    const std::chrono::year_month_day date{std::chrono::year{*year}, std::chrono::month{static_cast<unsigned>(*month)},
                                           std::chrono::day{static_cast<unsigned>(*day)}};
    if (!date.ok()) return std::nullopt;
    const int64_t days = std::chrono::sys_days{date}.time_since_epoch().count();
    const int64_t seconds = days * 86400 + int64_t{*hour} * 3600 + int64_t{*minute} * 60 + *second -
                            offset_minutes * 60;
    return seconds * 1000 + millis;
}

}  // namespace kestrune::core
