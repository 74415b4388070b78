// MCP server definitions written as JSON: the "mcpServers" document of an ".mcp.json" file (or a
// single server entry), read into configurations and saved beside the stored servers. The file
// import reads the user's file and the workspace's; the interface import takes a document the
// user picked. Neither connects, stops or restarts a server: a running one uses its new settings
// from its next connect.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"
#include "core/record.hpp"
#include "core/result.hpp"
#include "tools/mcp/mcp_config.hpp"

namespace kestrune::db {
class Pool;
}

namespace kestrune::tools {

class McpClientManager;

inline constexpr std::string_view kMcpInvalidConfigurationText = "invalid MCP configuration";
inline constexpr std::string_view kMcpImportSourceSkippedLog = "invalid .mcp.json; source skipped";
inline constexpr std::string_view kMcpImportSaveFailedLog = "failed to import MCP server from .mcp.json";
inline constexpr std::string_view kMcpImportNameTakenLog =
    "MCP server from the workspace's .mcp.json skipped: its name, and its name with the folder's, belong to servers "
    "that did not come from this file";

inline constexpr std::string_view kMcpImportInvisibleNameLog =
    "MCP server from .mcp.json skipped: its name holds characters that cannot be seen (shown as <U+...>); rename "
    "it in the file to import it";
// The interface import's refusal: the name with its invisible characters written out.
inline constexpr std::string_view kMcpImportInvisibleNameText =
    "The MCP server name \"{}\" holds characters that cannot be seen (shown here as <U+...>). Rename it in the "
    "file and import it again.";

// What a file that gives no servers is answered with. The same document gets the same sentence by
// either import, so the user learns what to change, not which door they came through.
inline constexpr std::string_view kMcpJsonCommentText =
    "The MCP configuration is not valid JSON: line {}, column {} starts a comment, and JSON has no comments. "
    "Remove the comment and import the file again.";
inline constexpr std::string_view kMcpJsonTrailingCommaText =
    "The MCP configuration is not valid JSON: line {}, column {} has a comma before a closing bracket, which JSON "
    "does not allow. Remove the comma and import the file again.";
inline constexpr std::string_view kMcpJsonSyntaxText =
    "The MCP configuration is not valid JSON: {} at line {}, column {}.";
inline constexpr std::string_view kMcpOtherFormText =
    "The MCP configuration lists its servers under \"{}\", as {} writes them; Kestrune reads servers listed under "
    "\"mcpServers\". Nothing was imported.";
inline constexpr std::string_view kMcpNoServersText =
    "The MCP configuration holds no MCP server: Kestrune reads servers listed under \"mcpServers\", or one server "
    "given by its \"command\" or \"url\". Nothing was imported.";

// The user's file, relative to the home folder; it stays there when the data root moves.
inline constexpr std::string_view kMcpUserFile = ".Kestrune/mcp.json";
// The project's file, relative to the workspace folder.
inline constexpr std::string_view kMcpProjectFile = ".mcp.json";

// One server the file import tried to save, written in this member order.
struct McpImportRow {
    std::string name;
    std::string transport;  // "stdio" or "http"
    std::string source;     // "user" or "project"
    bool imported = false;
    // For a file that gave no server to try (not JSON, another form, a refused entry): why, with
    // the name and transport left empty.
    std::optional<std::string> error;
    // What the file gave instead, as data for the page.
    std::optional<core::Failure> failure;

    bool operator==(const McpImportRow&) const = default;
};
KESTRUNE_RECORD(McpImportRow)

// What the interface import saved: how many, and their names in the order saved.
struct McpImportSummary {
    uint64_t imported = 0;
    std::vector<std::string> names;
};

// The document of an MCP file's text. Text that is not JSON is refused with a sentence saying
// where: a comment and a comma before a closing bracket (which editors' own files allow) by name.
core::Result<nlohmann::json> read_mcp_json_text(std::string_view text);

// Reads the document: an object whose "mcpServers" object maps names to entries (taken in
// ascending key order), else the document itself as one entry named by its "name" or
// "imported" when it has a member of an entry ("command", "url", "args", ...). A document that
// lists servers in another application's form ("servers" as VS Code writes them, Zed's
// "context_servers", an "mcp" object) is refused with a sentence naming what it found and what
// Kestrune reads, and one with neither with a sentence saying it holds no server: never a server
// the file does not have. The first failing entry fails the whole document.
core::Result<std::vector<McpServerConfig>> parse_mcp_json(const nlohmann::json& document);
// One entry under its (trimmed) name: a new "mcp-" + UUID v7 id, enabled, transport http when
// named so ("http", "streamable-http", "sse" in any ASCII case) or when it has a URL.
core::Result<McpServerConfig> parse_mcp_json_entry(std::string_view name, const nlohmann::json& entry);

// The file import: the user file under `home` (none without a home folder), then the project file
// in the trimmed `workspace_path`. Unreadable, missing and non-UTF-8 files and an empty
// "mcpServers" are skipped silently; a file that does not parse is skipped with a warning.
// Values are stored as written; a stored server of the same name keeps its id and enabled flag.
// A project server is marked with its file and only ever updates a server from that same file:
// when its name belongs to another server (the user's own, or another folder's), it is stored
// apart as "<name> (<folder>)", or skipped with a warning when that name is taken too. It is
// stored disabled and waiting for confirmation unless the stored server it updates starts exactly
// the same thing and was confirmed already. A server whose name holds an invisible character
// (a zero-width space beside a name the user knows, a direction override, a line break) is
// skipped with a warning, its row naming it with those characters written out. Fails only when
// the stored servers cannot be listed (servers saved from an earlier source stay).
core::Result<std::vector<McpImportRow>> import_mcp_json_files(db::Pool& pool, McpClientManager& manager,
                                                              const std::optional<std::filesystem::path>& home,
                                                              const std::optional<std::string>& workspace_path);

// The interface import, of a document or of a file's text (read by read_mcp_json_text, so both
// imports answer one document alike): values stored as written (connecting expands them); a stored server of
// the same name gives its id and is enabled again. A server over the size limits, or named with
// an invisible character, refuses the whole document before anything is saved; otherwise stops
// at the first refused save with "could not save server '{}'"; what was saved before stays saved
// and registered.
core::Result<McpImportSummary> import_mcp_servers(db::Pool& pool, McpClientManager& manager,
                                                  const nlohmann::json& document);

}  // namespace kestrune::tools
