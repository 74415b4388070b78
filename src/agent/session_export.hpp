// A session written out as one text document: Markdown for reading, or JSON holding the session,
// its threads and every item as stored, for keeping. The document goes to a file (written beside
// it and renamed into place once whole) or comes back as one text for the caller to save.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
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

// Receives the document piece by piece, in order; an error ends the export with it.
using ExportWrite = std::function<core::Status(std::string_view)>;

// Exports the session `session_id` (hyphenated lower-case) in `format`, "markdown" or "json"
// exactly, through `write`. The session (a deleted one is absent: "session not found"), its
// threads most recently active first and each thread's items in ascending ordinal are all read
// before the format is judged, so an unknown format fails with "unsupported format" only after
// the reads (and `write` is never called); a store or decoding error fails with its own text.
//
// "json": {"items", "session", "threads", "version": 1}, keys in ascending order at every level,
// two-space pretty form, no final line break. "markdown": "# {title}\n\n", then per item
// "**{role}** ({kind label}):\n\n{text}\n\n---\n\n", the role "system" when the item has none and
// the text the content's string member "text" (else empty).
//
// Each item is written as soon as its page is read, so no more than a page of items is held.
core::Status export_session(db::Pool& pool, std::string_view session_id, std::string_view format,
                            const ExportWrite& write);

// The whole document as one text.
core::Result<std::string> export_session(db::Pool& pool, std::string_view session_id, std::string_view format);

// Streams the document into a new temporary file beside `target`, which replaces the target only
// once the document is whole; after any failure the target is as it was and no temporary file is
// left. The file is made only once the session is found and the format is known. Gives the
// number of bytes written.
core::Result<uint64_t> export_session_to_file(db::Pool& pool, std::string_view session_id, std::string_view format,
                                              const std::filesystem::path& target);

}  // namespace kestrune::agent
