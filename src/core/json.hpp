// JSON reading and writing shared by every component: a strict reader that reports errors with
// the reader texts and their line and column, the reader's error-text builders used by record
// decoders, and one dump that never throws (invalid UTF-8 becomes U+FFFD).
//
// Plain `Value` (keys in ascending byte order) is used for everything parsed or external;
// `Ordered` only to write records in their declaration order.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace kestrune::core::json {

using Value = nlohmann::json;
using Ordered = nlohmann::ordered_json;

// Parses one JSON document. Syntax errors carry the reader's texts ("EOF while parsing an
// object", "expected value", "trailing characters", ...) followed by " at line L column C".
// A member given twice in one object keeps its last value, as maps do.
Result<Value> parse(std::string_view text);

// Like parse, but a member given twice in one object fails with "duplicate field `x` at line L
// column C".
Result<Value> parse_strict(std::string_view text);

// The character a one-letter string escape stands for ("\\n" -> '\n'); none for "u" and for
// letters that are no escape.
inline std::optional<char> short_escape(char e) {
    switch (e) {
        case '"': return '"';
        case '\\': return '\\';
        case '/': return '/';
        case 'b': return '\b';
        case 'f': return '\f';
        case 'n': return '\n';
        case 'r': return '\r';
        case 't': return '\t';
        default: return std::nullopt;
    }
}

// Writes compact text (indent < 0) or pretty text with `indent` spaces. Never throws: invalid
// UTF-8 inside strings is replaced with U+FFFD.
std::string dump(const Value& value, int indent = -1);
std::string dump(const Ordered& value, int indent = -1);

// Appends `text` as the inside of a JSON string literal (no quotes), byte for byte as `dump`
// writes it, without building a document: for hot paths that write events by hand.
void append_string_body(std::string& out, std::string_view text);

// A string in the debug form diagnostics print: in double quotes, with \" \\ \n \r \t \0
// escaped and other control characters as \u{hex}.
std::string debug_quote(std::string_view text);

// The member `key` of an object; null when `value` is no object or has no such member.
const Value* member(const Value& value, std::string_view key);

// The member `key` when it holds a string; none when it is absent, null, of another type, or
// `value` is no object. Readers that tell absent from null look the member up with `member`.
std::optional<std::string> string_member(const Value& value, std::string_view key);

// The member `key` when it holds a whole number of zero or more; none when it is absent,
// negative, fractional, of another type, or `value` is no object.
std::optional<std::uint64_t> count_member(const Value& value, std::string_view key);

// Converts between the two object orders (Value -> Ordered keeps ascending key order).
Ordered to_ordered_value(const Value& value);
Value to_plain_value(const Ordered& value);

// ---- Reader error texts (without position) ----

// "missing field `name`"
std::string missing_field(std::string_view name);
// "duplicate field `name`"
std::string duplicate_field(std::string_view name);
// "invalid type: <what got is>, expected <expected>"
std::string invalid_type(const Value& got, std::string_view expected);
// "invalid value: <what got is>, expected <expected>"
std::string invalid_value(const Value& got, std::string_view expected);
// "invalid length <len>, expected <expected>"
std::string invalid_length(std::size_t len, std::string_view expected);
// "unknown variant `got`, expected `a`" / "expected `a` or `b`" / "expected one of `a`, `b`, `c`"
// ("there are no variants" when the list is empty).
std::string unknown_variant(std::string_view got, const std::vector<std::string_view>& expected);
// "unknown field `got`, expected ..." with the same list wording.
std::string unknown_field(std::string_view got, const std::vector<std::string_view>& expected);

// How the reader describes a value it did not expect: "string \"a\"", "integer `5`",
// "floating point `1.5`", "boolean `true`", "null", "sequence", "map".
std::string describe_unexpected(const Value& got);
// A float written the way the reader writes numbers in its texts: "1.5", "1.0", "1e20", "-0.0".
std::string format_float(double value);

// Appends " at line L column C".
std::string with_position(std::string text, std::size_t line, std::size_t column);

}  // namespace kestrune::core::json
