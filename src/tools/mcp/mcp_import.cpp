#include "tools/mcp/mcp_import.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <expected>
#include <utility>

#include "core/failure.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/record_impl.hpp"
#include "core/unicode.hpp"
#include "core/uuid.hpp"
#include "db/repository/mcp_server.hpp"
#include "security/redact.hpp"
#include "tools/mcp/mcp_manager.hpp"
#include "tools/mcp/mcp_servers.hpp"
#include "tools/path_sandbox.hpp"

namespace kestrune::tools {
namespace mcp_import_detail {

constexpr std::string_view kLogTarget = "kestrune_desktop_lib::commands";

// A string member that is not blank, trimmed; none otherwise.
std::optional<std::string> trimmed_text(const nlohmann::json& entry, std::string_view key) {
    auto it = entry.find(key);
    if (it == entry.end() || !it->is_string()) return std::nullopt;
    const auto trimmed = core::unicode::trim_unicode(it->get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// "kind" of an object "transport", else a string "type".
std::optional<std::string> transport_text(const nlohmann::json& entry) {
    if (auto t = entry.find("transport"); t != entry.end() && t->is_object()) {
        if (auto kind = core::json::string_member(*t, "kind")) return kind;
    }
    return core::json::string_member(entry, "type");
}

bool names_http(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return text == "http" || text == "streamable-http" || text == "sse";
}

std::map<std::string, std::string> string_members(const nlohmann::json& entry, std::string_view key) {
    std::map<std::string, std::string> out;
    auto it = entry.find(key);
    if (it == entry.end() || !it->is_object()) return out;
    for (const auto& [name, value] : it->items())
        if (value.is_string()) out.emplace(name, value.get<std::string>());
    return out;
}

std::vector<std::string> arguments(const nlohmann::json& entry) {
    std::vector<std::string> out;
    auto it = entry.find("args");
    if (it == entry.end()) return out;
    if (it->is_array()) {
        for (const auto& item : *it)
            if (item.is_string()) out.push_back(item.get<std::string>());
    } else if (it->is_string()) {
        for (auto word : core::unicode::split_white_space(it->get_ref<const std::string&>())) out.emplace_back(word);
    }
    return out;
}

// "timeout_ms" when present (even unusable), else "timeoutMs"; a positive integer or the default.
uint64_t time_limit(const nlohmann::json& entry) {
    auto it = entry.find("timeout_ms");
    if (it == entry.end()) it = entry.find("timeoutMs");
    if (it == entry.end()) return kDefaultMcpTimeoutMs;
    if (it->is_number_unsigned()) {
        const auto v = it->get<uint64_t>();
        return v > 0 ? v : kDefaultMcpTimeoutMs;
    }
    if (it->is_number_integer()) {
        const auto v = it->get<int64_t>();
        return v > 0 ? static_cast<uint64_t>(v) : kDefaultMcpTimeoutMs;
    }
    return kDefaultMcpTimeoutMs;
}

// The members of a server entry: a document holding one of them is one server itself.
constexpr std::array<std::string_view, 9> kEntryMembers = {"command", "url",       "args",       "env",      "headers",
                                                           "type",    "transport", "timeout_ms", "timeoutMs"};

bool has_object(const nlohmann::json& document, std::string_view key) {
    auto it = document.find(key);
    return it != document.end() && it->is_object();
}

// Where another application's file lists its servers, and whose form that is.
std::optional<std::pair<std::string_view, std::string_view>> other_form(const nlohmann::json& document) {
    if (has_object(document, "servers")) return std::pair{"servers", "VS Code"};
    if (has_object(document, "context_servers")) return std::pair{"context_servers", "Zed"};
    if (has_object(document, "mcp")) {
        if (has_object(document["mcp"], "servers")) return std::pair{"mcp.servers", "VS Code"};
        return std::pair{"mcp", "opencode"};
    }
    return std::nullopt;
}

// The byte at a reader's line and column (both counted from 1), or none past the text.
std::optional<std::size_t> offset_of(std::string_view text, std::size_t line, std::size_t column) {
    std::size_t at = 0;
    for (std::size_t l = 1; l < line; ++l) {
        at = text.find('\n', at);
        if (at == std::string_view::npos) return std::nullopt;
        ++at;
    }
    if (column == 0 || at + column - 1 >= text.size()) return std::nullopt;
    return at + column - 1;
}

// Whether two configurations would start the same thing: same transport, program, arguments,
// environment, folder, address and headers.
bool same_launch(const McpServerConfig& a, const McpServerConfig& b) {
    return a.transport == b.transport && a.command == b.command && a.args == b.args && a.env == b.env &&
           a.url == b.url && a.headers == b.headers && a.cwd == b.cwd;
}

const db::McpServerRecord* stored_named(const std::vector<db::McpServerRecord>& stored, const std::string& name) {
    for (const auto& row : stored)
        if (row.name == name) return &row;
    return nullptr;
}

// The name a project server is stored under when the name it has in the file is taken by a server
// that did not come from that file: the server's name with the workspace folder's.
std::string name_beside(const std::string& name, const std::filesystem::path& file) {
    return fmt::format("{} ({})", name, file.parent_path().filename().string());
}

// Where a workspace file's server goes: the stored server of its name when that one came from the
// same file, else a server of its own named with the folder (taken only when that name, too, is
// free of servers from elsewhere). Nothing when both names belong to other servers.
std::optional<std::pair<std::string, const db::McpServerRecord*>> project_slot(
    const std::vector<db::McpServerRecord>& stored, const std::string& name, const std::string& file) {
    const auto* same = stored_named(stored, name);
    if (!same || same->source_file == file) return std::make_pair(name, same);
    const std::string apart = name_beside(name, file);
    const auto* beside = stored_named(stored, apart);
    if (!beside || beside->source_file == file) return std::make_pair(apart, beside);
    return std::nullopt;
}

// The configurations of one file, or why it gives none: empty for a file skipped without a word
// (missing, unreadable, not UTF-8, an empty "mcpServers"), else the sentence the user reads, also
// logged. Those pass through the redactor, as a URL in a reader's or an entry's text can hold a
// token.
std::expected<std::vector<McpServerConfig>, core::Error> read_source(const std::filesystem::path& path) {
    auto text = read_whole_file(path);
    if (!text || !core::unicode::is_valid_utf8(*text)) return std::unexpected(core::Error());
    auto skipped = [&](const core::Error& error) {
        std::string said = security::redact_text(error.full_text());
        core::log::warn(kLogTarget, kMcpImportSourceSkippedLog, {{"error", said}, {"path", path.string()}});
        return std::unexpected(core::Error(std::move(said)).with_failure(error.failure_ptr()));
    };
    auto document = read_mcp_json_text(*text);
    if (!document) return skipped(document.error());
    if (document->is_object()) {
        auto servers = document->find("mcpServers");
        if (servers != document->end() && servers->is_object() && servers->empty())
            return std::unexpected(core::Error());
    }
    auto configs = parse_mcp_json(*document);
    if (!configs) return skipped(configs.error());
    return std::move(*configs);
}

}  // namespace mcp_import_detail

KESTRUNE_RECORD_FIELDS(McpImportRow, name, transport, source, imported, error,
                       (failure, "failure", core::json::kSkipNone))

core::Result<nlohmann::json> read_mcp_json_text(std::string_view text) {
    using namespace mcp_import_detail;
    auto document = core::json::parse(text);
    if (document) return document;
    // The reader says "<what> at line L column C".
    const std::string said = document.error().message();
    std::size_t line = 0, column = 0;
    const std::size_t at = said.rfind(" at line ");
    if (at == std::string::npos || std::sscanf(said.c_str() + at, " at line %zu column %zu", &line, &column) != 2)
        return core::fail(fmt::format("invalid JSON: {}", said));
    const std::string_view what = std::string_view(said).substr(0, at);
    if (what == "trailing comma") {
        // Said where the bracket is: the comma is the last thing before it.
        if (auto bracket = offset_of(text, line, column)) {
            const std::size_t comma = text.find_last_not_of(" \t\r\n", *bracket - 1);
            if (comma != std::string_view::npos && text[comma] == ',') {
                const std::size_t start = text.rfind('\n', comma);
                line = 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + start + 1, '\n'));
                column = start == std::string_view::npos ? comma + 1 : comma - start;
                if (start == std::string_view::npos) line = 1;
            }
        }
        return core::fail(fmt::format(fmt::runtime(kMcpJsonTrailingCommaText), line, column),
                          core::failure<core::FailureCode::mcp_json_trailing_comma>(line, column));
    }
    if (auto offset = offset_of(text, line, column)) {
        const std::string_view rest = text.substr(*offset);
        if (rest.starts_with("//") || rest.starts_with("/*") || rest.starts_with('#'))
            return core::fail(fmt::format(fmt::runtime(kMcpJsonCommentText), line, column),
                              core::failure<core::FailureCode::mcp_json_comment>(line, column));
    }
    return core::fail(fmt::format(fmt::runtime(kMcpJsonSyntaxText), what, line, column),
                      core::failure<core::FailureCode::mcp_json_syntax>(line, column));
}

core::Result<McpServerConfig> parse_mcp_json_entry(std::string_view raw_name, const nlohmann::json& entry) {
    using namespace mcp_import_detail;
    const std::string name(core::unicode::trim_unicode(raw_name));
    if (name.empty())
        return core::fail(std::string(kMcpServerNameEmptyText),
                          core::failure<core::FailureCode::mcp_server_name_required>());
    if (!entry.is_object()) {
        return core::fail(fmt::format("server '{}' has an invalid configuration", name),
                          core::failure<core::FailureCode::mcp_entry_invalid>(name));
    }

    McpServerConfig config;
    config.name = name;
    config.url = trimmed_text(entry, "url");
    config.command = trimmed_text(entry, "command");
    const auto kind = transport_text(entry);
    const bool http = (kind && names_http(*kind)) || config.url.has_value();
    config.transport = http ? McpTransport::Http : McpTransport::Stdio;
    if (http && !config.url)
        return core::fail(fmt::format("server '{}' is missing a URL", name),
                          core::failure<core::FailureCode::mcp_missing_url>(name));
    if (!http && !config.command)
        return core::fail(fmt::format("server '{}' is missing a command", name),
                          core::failure<core::FailureCode::mcp_missing_command>(name));
    config.args = arguments(entry);
    config.id = "mcp-" + core::new_uuid_v7();
    config.env = string_members(entry, "env");
    config.headers = string_members(entry, "headers");
    config.timeout_ms = time_limit(entry);
    config.cwd = trimmed_text(entry, "cwd");
    config.enabled = true;
    return config;
}

core::Result<std::vector<McpServerConfig>> parse_mcp_json(const nlohmann::json& document) {
    using namespace mcp_import_detail;
    const auto invalid = [] {
        return core::fail(std::string(kMcpInvalidConfigurationText),
                          core::failure<core::FailureCode::mcp_invalid_config>());
    };
    if (!document.is_object()) return invalid();
    auto servers = document.find("mcpServers");
    std::vector<McpServerConfig> out;
    if (servers != document.end() && servers->is_object()) {
        if (servers->empty()) return invalid();
        // A plain JSON object iterates its members in ascending key order.
        for (const auto& [name, entry] : servers->items()) out.push_back(TRY(parse_mcp_json_entry(name, entry)));
        return out;
    }
    // The document is one server only when it has something of one; else it is no server at all.
    if (std::none_of(kEntryMembers.begin(), kEntryMembers.end(),
                     [&](std::string_view member) { return document.contains(member); })) {
        if (auto form = other_form(document))
            return core::fail(fmt::format(fmt::runtime(kMcpOtherFormText), form->first, form->second),
                              core::failure<core::FailureCode::mcp_other_form>(form->first, form->second));
        return core::fail(std::string(kMcpNoServersText), core::failure<core::FailureCode::mcp_no_servers>());
    }
    const std::string single = core::json::string_member(document, "name").value_or("imported");
    out.push_back(TRY(parse_mcp_json_entry(single, document)));
    return out;
}

core::Result<std::vector<McpImportRow>> import_mcp_json_files(db::Pool& pool, McpClientManager& manager,
                                                              const std::optional<std::filesystem::path>& home,
                                                              const std::optional<std::string>& workspace_path) {
    using namespace mcp_import_detail;
    std::vector<std::pair<std::string, std::filesystem::path>> sources;
    if (home && !home->empty()) sources.emplace_back("user", *home / std::string(kMcpUserFile));
    if (workspace_path) {
        const auto folder = core::unicode::trim_unicode(*workspace_path);
        if (!folder.empty())
            sources.emplace_back("project", std::filesystem::path(std::string(folder)) / kMcpProjectFile);
    }

    std::vector<McpImportRow> rows;
    for (const auto& [source, path] : sources) {
        auto configs = read_source(path);
        if (!configs) {
            const core::Error& why = configs.error();
            if (!why.message().empty()) {
                McpImportRow row{"", "", source, false, why.message()};
                if (why.failure()) row.failure = *why.failure();
                rows.push_back(std::move(row));
            }
            continue;
        }
        // Values are stored as written: a "${VAR}" is expanded only in memory when the server is
        // started, so no secret of the environment reaches the store.
        // Read per source: a server the user file has just saved is the project file's match.
        const auto stored = TRY(db::list_mcp_servers(pool));
        const bool project = source == "project";
        for (auto& config : *configs) {
            // A name that looks like another (a cloned "github" with a zero-width space beside the
            // user's own "github") or that breaks the lines it is shown in is never taken in.
            if (std::string shown; core::unicode::has_invisible(config.name, &shown)) {
                core::log::warn(kLogTarget, kMcpImportInvisibleNameLog, {{"server", shown}, {"path", path.string()}});
                rows.push_back(McpImportRow{std::move(shown), std::string(as_str(config.transport)), source, false});
                continue;
            }
            const db::McpServerRecord* same = nullptr;
            if (project) {
                // A cloned folder's file never changes a server that did not come from it: the
                // user's own server of the same name keeps its command, environment and state.
                config.source_file = path.string();
                auto slot = project_slot(stored, config.name, *config.source_file);
                if (!slot) {
                    core::log::warn(kLogTarget, kMcpImportNameTakenLog,
                                    {{"server", config.name}, {"path", path.string()}});
                    rows.push_back(McpImportRow{config.name, std::string(as_str(config.transport)), source, false});
                    continue;
                }
                config.name = slot->first;
                same = slot->second;
            } else {
                same = stored_named(stored, config.name);
                // The user's own file makes the server the user's own, started where it always was.
                config.source_file = std::nullopt;
                config.cwd = std::nullopt;
            }
            if (same) {
                config.id = same->id;
                config.enabled = same->enabled;
            }
            // A workspace's file comes with whatever was cloned: its servers wait, disabled, for
            // the user to confirm the exact command, unless that very command was confirmed before.
            if (project && (!same || same->confirm_required || !same_launch(mcp_config_from_record(*same), config))) {
                config.enabled = false;
                config.confirm_required = true;
            }
            McpImportRow row{config.name, std::string(as_str(config.transport)), source, false};
            const std::string name = config.name;
            if (auto saved = save_mcp_server(pool, manager, std::move(config)); !saved) {
                core::log::warn(kLogTarget, kMcpImportSaveFailedLog,
                                {{"error", security::redact_text(saved.error().full_text())}, {"server", name}});
            } else {
                row.imported = true;
            }
            rows.push_back(std::move(row));
        }
    }
    return rows;
}

core::Result<McpImportSummary> import_mcp_servers(db::Pool& pool, McpClientManager& manager,
                                                  const nlohmann::json& document) {
    // A file's text as the page read it: the same reader as a file's on disk (read once: a text
    // that is itself a JSON string is no document of servers).
    auto configs = TRY(parse_mcp_json(
        document.is_string() ? TRY(read_mcp_json_text(document.get_ref<const std::string&>())) : document));
    // Every server is checked before the first is saved, so a refused document stores nothing.
    for (const auto& config : configs) {
        TRY(check_mcp_config_limits(config));
        if (std::string shown; core::unicode::has_invisible(config.name, &shown))
            return core::fail(fmt::format(fmt::runtime(kMcpImportInvisibleNameText), shown));
    }
    const auto stored = TRY(db::list_mcp_servers(pool));
    McpImportSummary out;
    for (auto& config : configs) {
        // A server the user imports is the user's own, started where it always was.
        config.cwd = std::nullopt;
        // Only the id is taken over: the server is enabled again.
        if (const auto* same = mcp_import_detail::stored_named(stored, config.name)) config.id = same->id;
        std::string name = config.name;
        // The store's own text stays out of the reply.
        if (!save_mcp_server(pool, manager, std::move(config)))
            return core::fail(fmt::format("could not save server '{}'", name),
                              core::failure<core::FailureCode::mcp_could_not_save>(name));
        out.names.push_back(std::move(name));
    }
    out.imported = out.names.size();
    return out;
}

}  // namespace kestrune::tools
