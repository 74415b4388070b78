// Enumerations with one exact text per value: what the store's columns hold and what the
// interface sends. One declaration beside the enumeration gives its text, its parser and its
// JSON form:
//
//     enum class TurnStatus { Running, Completed, Failed, Cancelled, Interrupted };
//     KESTRUNE_ENUM_TEXTS(TurnStatus, kTurnStatuses, parse_turn_status,
//                         "running", "completed", "failed", "cancelled", "interrupted")
//
// The texts follow the enumerators in order (enumerators count from 0 without gaps). Then
//     as_str(v)                  the value's text;
//     kTurnStatuses              every value in order (std::array);
//     parse_turn_status(t)       the value whose text is byte for byte `t` (no trimming, no case
//                                folding, no aliases), else nothing (also core::parse_enum<E>);
// and records write the value as its text and read it strictly ("unknown variant `x`, expected
// ..."; see record.hpp).
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace kestrune::core {

template <class E>
concept TextEnum = requires {
    kestrune_enum_texts(static_cast<const E*>(nullptr));
};

// The texts of every value, in enumerator order.
template <TextEnum E>
constexpr auto enum_texts() {
    return kestrune_enum_texts(static_cast<const E*>(nullptr));
}

// The enumeration's name as declared ("TurnStatus").
template <TextEnum E>
constexpr std::string_view enum_name() {
    return kestrune_enum_name(static_cast<const E*>(nullptr));
}

template <TextEnum E>
constexpr std::string_view enum_text(E value) {
    return enum_texts<E>()[static_cast<std::size_t>(value)];
}

template <TextEnum E>
constexpr std::optional<E> parse_enum(std::string_view text) {
    constexpr auto texts = enum_texts<E>();
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (texts[i] == text) return static_cast<E>(i);
    }
    return std::nullopt;
}

template <TextEnum E>
constexpr auto enum_values() {
    constexpr std::size_t n = enum_texts<E>().size();
    std::array<E, n> out{};
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<E>(i);
    return out;
}

// The texts as a list, the form the record reader's variant texts take.
template <TextEnum E>
std::vector<std::string_view> enum_text_list() {
    constexpr auto texts = enum_texts<E>();
    return std::vector<std::string_view>(texts.begin(), texts.end());
}

}  // namespace kestrune::core

// Declares the texts of an enumeration, its as_str, the list of its values and its parser; use
// right after the enumeration, in its namespace.
#define KESTRUNE_ENUM_TEXTS(Enum, all_values, parse_name, ...)                       \
    constexpr auto kestrune_enum_texts(const Enum*) {                                \
        return std::to_array<std::string_view>({__VA_ARGS__});                       \
    }                                                                                \
    constexpr std::string_view kestrune_enum_name(const Enum*) {                     \
        return #Enum;                                                                \
    }                                                                                \
    constexpr std::string_view as_str(Enum kestrune_enum_value_) {                   \
        return ::kestrune::core::enum_text(kestrune_enum_value_);                    \
    }                                                                                \
    inline constexpr auto all_values = ::kestrune::core::enum_values<Enum>();        \
    constexpr std::optional<Enum> parse_name(std::string_view kestrune_enum_text_) { \
        return ::kestrune::core::parse_enum<Enum>(kestrune_enum_text_);              \
    }
