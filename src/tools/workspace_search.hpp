// Workspace search for the interface's search panel and mention picker: the lines of text files
// that hold a query (substring or regular expression) and the files and folders whose names hold
// it, below one folder; and the symbol outline of one source file from keyword prefixes. Nothing
// the walk meets is an error: unreadable folders and files are passed over.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/record.hpp"
#include "core/result.hpp"
#include "tools/workspace_root.hpp"

namespace kestrune::tools {

// Build output, dependency and cache folders that file listings and searches pass over (compared
// byte for byte), besides every name that begins with ".".
bool is_skipped_entry_name(std::string_view name);

struct SearchOptions {
    std::optional<std::string> glob;
    std::vector<std::string> exclude;
    bool regex = false;
    bool case_sensitive = false;
};
KESTRUNE_RECORD(SearchOptions)

inline constexpr uint32_t kDefaultSearchResults = 100;
// Folders down to this many levels below the root are visited.
inline constexpr int kContentSearchMaxDepth = 8;
inline constexpr int kNameSearchMaxDepth = 10;
// Larger files are not searched for content.
inline constexpr std::uint64_t kContentSearchMaxFileBytes = 1'000'000;
inline constexpr std::string_view kInvalidSearchRegexLead = "invalid search regex: ";

// The rows of `search_content`: {"file", "line", "text", "type": "content"}. Fails only on a
// regular expression that does not compile.
core::Result<nlohmann::json> search_content(const WorkspaceRoot& root, std::string_view query, uint32_t max_results,
                                            const SearchOptions& options);
// The rows of `search_files`: {"name", "path", "is_dir", "type": "filename"}.
nlohmann::json search_files(const WorkspaceRoot& root, std::string_view query, uint32_t max_results,
                            const SearchOptions& options);

// True when the extension (text after the last "." of the name, exact bytes) is one that
// content search reads.
bool is_searched_extension(std::string_view file_name);

struct SymbolRecord {
    std::string kind;
    std::string name;
    std::string path;
    int64_t line = 0;
};

// The declarations of a source file's `text` by the keyword prefixes of its extension, one at
// most per line, in line order; `path` names the file and selects the table.
std::vector<SymbolRecord> extract_symbols(std::string_view path, std::string_view text);
nlohmann::json symbols_json(const std::vector<SymbolRecord>& symbols);

}  // namespace kestrune::tools
