// The icon sanitiser of provider brands: reads an SVG text and writes back only a small set of
// drawing elements with presentational attributes (no scripts, styles, links, event handlers or
// data), one tag per line, plus the SHA-256 of what it wrote. Brand icons go into the page as
// markup, so nothing that can run or fetch may survive.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kestrune::security {

inline constexpr std::size_t kSvgMaxInputBytes = 16384;
inline constexpr std::size_t kSvgMaxAttributeBytes = 512;
// Path data may be longer than other values.
inline constexpr std::size_t kSvgMaxPathDataBytes = 2048;

// Error texts; "{}" is filled with the detail.
inline constexpr std::string_view kSvgTooLargeText = "svg exceeds size limit ({} > {} bytes)";
inline constexpr std::string_view kSvgParseFailedText = "svg parse failed: {}";
inline constexpr std::string_view kSvgSerializeFailedText = "svg serialize failed: {}";
inline constexpr std::string_view kSvgUtf8FailedText = "svg utf8 encode failed: {}";
inline constexpr std::string_view kSvgNoOutputText = "svg produced no output";

struct SanitizedSvg {
    std::string svg;
    // Lower-case hexadecimal SHA-256 of `svg` exactly as written.
    std::string hash;

    bool operator==(const SanitizedSvg&) const = default;
};

// True for the elements kept (exact, case-sensitive names; a prefixed name is never kept).
bool is_allowed_svg_element(std::string_view name);

// Sanitises an icon. Elements outside the allowed set are dropped with everything inside them;
// text, comments, CDATA, declarations, processing instructions and doctypes are dropped; kept
// attribute values are written as they stood in the source (entities unchanged) between double
// quotes, a literal '"' (possible in a value quoted with ') written as "&quot;".
core::Result<SanitizedSvg> sanitize_svg_icon(std::string_view svg);

}  // namespace kestrune::security
