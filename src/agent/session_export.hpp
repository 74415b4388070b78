// A session written out as one text document: Markdown for reading, or JSON holding the session,
// its threads and every item as stored, for keeping. Nothing is written to disk; the caller saves
// the text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "db/repository/item.hpp"

namespace kestrune::db {
class Pool;
}

namespace kestrune::agent {

inline constexpr std::string_view kUnsupportedExportFormatText = "unsupported format";
// Items are read per thread in pages of this many.
inline constexpr int32_t kExportItemPage = 500;

// The kind as the Markdown document names it: capitalised words without separators
// ("reasoning_summary" -> "ReasoningSummary").
std::string_view export_kind_label(db::ItemKind kind);

// Exports the session `session_id` (hyphenated lower-case) in `format`, "markdown" or "json"
// exactly. The session (a deleted one is absent: "session not found"), its threads most recently
// active first and each thread's items in ascending ordinal are all read before the format is
// judged, so an unknown format fails with "unsupported format" only after the reads; a store or
// decoding error fails with its own text.
//
// "json": {"items", "session", "threads", "version": 1}, keys in ascending order at every level,
// two-space pretty form, no final line break. "markdown": "# {title}\n\n", then per item
// "**{role}** ({kind label}):\n\n{text}\n\n---\n\n", the role "system" when the item has none and
// the text the content's string member "text" (else empty).
//
// The document is written while the pages are read, so a long session is never held twice.
core::Result<std::string> export_session(db::Pool& pool, std::string_view session_id, std::string_view format);

}  // namespace kestrune::agent
