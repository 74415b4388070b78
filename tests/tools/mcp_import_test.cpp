// Importing MCP server definitions written as JSON: the entry and document rules as tables of
// cases, and both imports over a real store with the user's file in a temporary HOME and the
// project's file in a temporary workspace.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "db/repository/mcp_server.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/source_tree.hpp"
#include "support/temp_dir.hpp"
#include "support/temp_store.hpp"
#include "tools/mcp/mcp_import.hpp"
#include "tools/mcp/mcp_manager.hpp"

namespace kestrune::tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Follows the import of server definitions in two layers. The parsing tests run tables of cases
// through the entry, document and text readers without a store. The store tests share a fixture
// with a temporary home, workspace and store: they write files, run an import, then compare the
// returned rows, the stored records and the log. The file import reads the user's file before the
// project's and reports a row for each server, going on past a refused save; the interface's
// import takes one document and stops at the first refusal. A store lives for a whole test, so
// loops over cases clear it first.
struct Expected {
    std::string name;
    McpTransport transport = McpTransport::Stdio;
    std::optional<std::string> command;
    std::optional<std::string> url;
    std::vector<std::string> args;
    uint64_t timeout_ms = 30000;
};

// The id differs on each call, so its shape is checked instead of its value; env and headers are
// left to their own test. A failed ASSERT here leaves this helper but not the caller's loop.
void expect_config(const McpServerConfig& got, const Expected& want) {
    EXPECT_EQ(got.name, want.name);
    EXPECT_EQ(got.transport, want.transport);
    EXPECT_EQ(got.command, want.command);
    EXPECT_EQ(got.url, want.url);
    EXPECT_EQ(got.args, want.args);
    EXPECT_EQ(got.timeout_ms, want.timeout_ms);
    EXPECT_TRUE(got.enabled);
    // "mcp-" and a version 7 UUID in hyphenated lower-case form.
    ASSERT_EQ(got.id.size(), 40u) << got.id;
    EXPECT_EQ(got.id.rfind("mcp-", 0), 0u);
    // Four characters of prefix, then the version digit at index 14 of the UUID: eight digits, a
    // hyphen, four digits, a hyphen. The length check above keeps index 18 within the string.
    EXPECT_EQ(got.id[4 + 14], '7') << got.id;
}

// A URL that is not blank makes the server http whatever else is declared. Without one the
// declared kind counts, and with no usable declaration the server is stdio. Only then is the
// missing URL or command looked for.
TEST(McpImportParseTest, EntryRules) {
    const auto http = McpTransport::Http;
    const auto stdio = McpTransport::Stdio;
    struct Case {
        std::string what;
        std::string name;
        json entry;
        std::optional<Expected> want;  // none: fails with `error`
        std::string error = {};
    };
    // Members left out of Expected keep its defaults, so Expected{"t", stdio, "x"} also demands no
    // URL, no args and a timeout of 30000. For timeouts the key is chosen before its value is
    // judged: with timeout_ms null and timeoutMs 5000 the result is 30000, because the null key
    // was present and so won.
    const std::vector<Case> cases{
        {"trimmed name and command", " notes\t", {{"command", " npx "}}, Expected{"notes", stdio, "npx"}},
        {"a URL makes it http even when the transport says stdio", "a",
         {{"transport", {{"kind", "stdio"}}}, {"command", "npx"}, {"url", " http://h/mcp "}},
         Expected{"a", http, "npx", "http://h/mcp"}},
        {"sse in capitals without a URL", "s", {{"type", "SSE"}, {"command", "x"}}, std::nullopt,
         "server 's' is missing a URL"},
        {"Streamable-HTTP with a URL", "s", {{"type", "Streamable-HTTP"}, {"url", "http://h"}},
         Expected{"s", http, std::nullopt, "http://h"}},
        {"a transport that is a string is not read", "t", {{"transport", "http"}, {"command", "run"}},
         Expected{"t", stdio, "run"}},
        {"type is not read when transport has a string kind", "t",
         {{"transport", {{"kind", "stdio"}}}, {"type", "http"}, {"command", "run"}}, Expected{"t", stdio, "run"}},
        {"type is read when the kind is not a string", "t",
         {{"transport", {{"kind", 5}}}, {"type", "http"}, {"command", "run"}}, std::nullopt,
         "server 't' is missing a URL"},
        {"a blank URL is none", "b", {{"url", "  "}, {"command", "run"}}, Expected{"b", stdio, "run"}},
        {"stdio without a command", "c", {{"command", " "}}, std::nullopt, "server 'c' is missing a command"},
        {"blank name", " \t", {{"command", "x"}}, std::nullopt, "server name must not be empty"},
        {"entry not an object", " n ", json::array(), std::nullopt, "server 'n' has an invalid configuration"},
        {"args string split at white space", "w", {{"command", "x"}, {"args", " -y   pkg\tname "}},
         Expected{"w", stdio, "x", std::nullopt, {"-y", "pkg", "name"}}},
        {"args array keeps strings, empty ones too", "w", {{"command", "x"}, {"args", {"a", 1, "", nullptr}}},
         Expected{"w", stdio, "x", std::nullopt, {"a", ""}}},
        {"args of another type", "w", {{"command", "x"}, {"args", 3}}, Expected{"w", stdio, "x"}},
        {"timeout_ms 0", "t", {{"command", "x"}, {"timeout_ms", 0}}, Expected{"t", stdio, "x"}},
        {"timeoutMs", "t", {{"command", "x"}, {"timeoutMs", 5000}},
         Expected{"t", stdio, "x", std::nullopt, {}, 5000}},
        {"an unusable timeout_ms does not fall back", "t",
         {{"command", "x"}, {"timeout_ms", nullptr}, {"timeoutMs", 5000}}, Expected{"t", stdio, "x"}},
        {"negative timeout", "t", {{"command", "x"}, {"timeout_ms", -5}}, Expected{"t", stdio, "x"}},
        {"fractional timeout", "t", {{"command", "x"}, {"timeout_ms", 1.5}}, Expected{"t", stdio, "x"}},
        {"timeout as a string", "t", {{"command", "x"}, {"timeout_ms", "5000"}}, Expected{"t", stdio, "x"}},
        {"small positive timeout kept", "t", {{"command", "x"}, {"timeout_ms", 7}},
         Expected{"t", stdio, "x", std::nullopt, {}, 7}},
    };
    for (const auto& c : cases) {
        // An ASSERT that fails ends the whole test, so the trace is what tells which case stopped
        // it.
        SCOPED_TRACE(c.what);
        auto got = parse_mcp_json_entry(c.name, c.entry);
        if (!c.want) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().full_text(), c.error);
            continue;
        }
        ASSERT_TRUE(got) << got.error().full_text();
        expect_config(*got, *c.want);
    }
}

// Members are judged one at a time: the number and the null go, the empty string stays. A stored
// row is read differently, where one number in env loses all of it.
TEST(McpImportParseTest, EnvAndHeadersKeepStringMembersOnly) {
    auto got = parse_mcp_json_entry("e", {{"url", "http://h"},
                                          {"env", {{"A", "1"}, {"B", 2}, {"C", ""}}},
                                          {"headers", {{"Authorization", "Bearer ${TOKEN}"}, {"X", nullptr}}}});
    ASSERT_TRUE(got);
    EXPECT_EQ(got->env, (std::map<std::string, std::string>{{"A", "1"}, {"C", ""}}));
    EXPECT_EQ(got->headers, (std::map<std::string, std::string>{{"Authorization", "Bearer ${TOKEN}"}}));
    // A wrong type for the whole of env or headers reads as empty and does not refuse the entry.
    auto other = parse_mcp_json_entry("e", {{"command", "x"}, {"env", "A=1"}, {"headers", json::array()}});
    ASSERT_TRUE(other);
    EXPECT_TRUE(other->env.empty());
    EXPECT_TRUE(other->headers.empty());
    // Every entry gets an id of its own.
    EXPECT_NE(got->id, other->id);
}

TEST(McpImportParseTest, DocumentRules) {
    struct Case {
        std::string what;
        json document;
        std::vector<std::string> names;  // empty: fails with `error`
        std::string error = {};
    };
    // An object under mcpServers is looked at first and wins over other forms, though an empty one
    // is an error. Then the layouts of other editors are recognised; "mcp" counts as VS Code's
    // when it holds "servers" and as opencode's otherwise. What remains is read as a single entry,
    // provided it has something of one. In byte order capitals come first, hence A, a, b.
    const std::vector<Case> cases{
        {"not an object", json::array({1}), {}, "invalid MCP configuration"},
        {"a string", "x", {}, "invalid MCP configuration"},
        {"empty mcpServers", {{"mcpServers", json::object()}}, {}, "invalid MCP configuration"},
        {"entries in ascending byte order of their keys",
         {{"mcpServers", {{"b", {{"command", "x"}}}, {"A", {{"command", "x"}}}, {"a", {{"command", "x"}}}}}},
         {"A", "a", "b"}},
        {"one bad entry fails the whole document",
         {{"mcpServers", {{"good", {{"command", "x"}}}, {"zbad", {{"args", "a"}}}}}},
         {},
         "server 'zbad' is missing a command"},
        {"the single-entry form", {{"command", "npx"}}, {"imported"}},
        {"the single-entry form named by its name", {{"command", "npx"}, {"name", " mine "}}, {"mine"}},
        {"a name that is not a string", {{"command", "npx"}, {"name", 3}}, {"imported"}},
        {"mcpServers that is not an object reads the document as one entry",
         {{"mcpServers", "x"}, {"args", "a"}},
         {},
         "server 'imported' is missing a command"},
        // Never a server the file does not have: a document with nothing of an entry is none.
        {"nothing of a server", {{"mcpServers", "x"}}, {}, std::string(kMcpNoServersText)},
        {"only a name", {{"name", "mine"}}, {}, std::string(kMcpNoServersText)},
        {"VS Code's form",
         {{"servers", {{"a", {{"command", "x"}}}}}, {"inputs", json::array()}},
         {},
         "The MCP configuration lists its servers under \"servers\", as VS Code writes them; Kestrune reads servers "
         "listed under \"mcpServers\". Nothing was imported."},
        {"VS Code's settings",
         {{"mcp", {{"servers", json::object()}}}},
         {},
         "The MCP configuration lists its servers under \"mcp.servers\", as VS Code writes them; Kestrune reads "
         "servers listed under \"mcpServers\". Nothing was imported."},
        {"Zed's form",
         {{"context_servers", {{"a", {{"command", {{"path", "x"}}}}}}}},
         {},
         "The MCP configuration lists its servers under \"context_servers\", as Zed writes them; Kestrune reads "
         "servers listed under \"mcpServers\". Nothing was imported."},
        {"opencode's form",
         {{"mcp", {{"a", {{"type", "local"}}}}}},
         {},
         "The MCP configuration lists its servers under \"mcp\", as opencode writes them; Kestrune reads servers "
         "listed under \"mcpServers\". Nothing was imported."},
        {"mcpServers wins over another form",
         {{"mcpServers", {{"a", {{"command", "x"}}}}}, {"servers", json::object()}},
         {"a"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto got = parse_mcp_json(c.document);
        // An empty list can stand for failure because no document is accepted with zero servers:
        // an empty mcpServers is refused.
        if (c.names.empty()) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().full_text(), c.error);
            // Every refusal carries its code, the page's only way to tell it.
            ASSERT_NE(got.error().failure(), nullptr) << c.error;
            EXPECT_NE(got.error().failure()->code, core::FailureCode::unclassified) << c.error;
            continue;
        }
        ASSERT_TRUE(got) << got.error().full_text();
        std::vector<std::string> names;
        for (const auto& config : *got) names.push_back(config.name);
        EXPECT_EQ(names, c.names);
    }
}

// ---- over a real store

class McpImportStoreTest : public ::testing::Test {
protected:
    // The folders must exist before a test writes: an ofstream does not create missing parents,
    // and write does not report a failed open. A failed ASSERT in SetUp keeps the test body from
    // running.
    void SetUp() override {
        ASSERT_TRUE(store.ok()) << store.error();
        fs::create_directories(home() / ".Kestrune");
        fs::create_directories(workspace());
    }

    fs::path home() const { return dir.path() / "home"; }
    // The folder's name is used in the tests' expectations: a project server whose name is taken
    // is stored as "name (work space)".
    fs::path workspace() const { return dir.path() / "work space"; }
    // Binary mode puts the same bytes on disk on every platform. The stream is a temporary, so it
    // is closed and flushed at the end of the statement, before an import reads the file.
    void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
    void write_user(const json& doc) { write(home() / ".Kestrune" / "mcp.json", doc.dump()); }
    void write_project(const json& doc) { write(workspace() / ".mcp.json", doc.dump()); }

    // Passing nullopt leaves the user's file as the one source. The expectation inside is not
    // fatal, because ASSERT cannot be used in a function that returns a value; a failed import
    // comes back as an empty list.
    std::vector<McpImportRow> import_files(std::optional<std::string> workspace_path) {
        auto rows = import_mcp_json_files(store.pool(), manager, home(), workspace_path);
        EXPECT_TRUE(rows) << rows.error().full_text();
        return rows ? *rows : std::vector<McpImportRow>{};
    }

    // Reads the table afresh on each call and returns a copy. Many tests index the result by
    // position, so they depend on the order in which list_mcp_servers returns the rows.
    std::vector<db::McpServerRecord> stored() {
        auto rows = db::list_mcp_servers(store.pool());
        EXPECT_TRUE(rows);
        return rows ? *rows : std::vector<db::McpServerRecord>{};
    }

    test::TempDir dir{"kestrune-mcp-import"};
    test::TempStore store;
    // Declared last, so it is destroyed first, while the store and the folder still exist. Each
    // test gets its own fixture, so no server carries over from one test to the next.
    McpClientManager manager;
};

TEST_F(McpImportStoreTest, UserAndProjectFilesNamingTheSameServer) {
    // One variable is set and one is unset, so an import that expanded references would show it:
    // "s3cret" or a default such as "mcp" would appear in the stored text in place of ${...}.
    test::ScopedEnv env;
    env.set("KESTRUNE_IMPORT_TOKEN", "s3cret");
    env.unset("KESTRUNE_IMPORT_UNSET");
    write_user({{"mcpServers",
                 {{"shared", {{"command", "user-cmd"}, {"timeout_ms", 1000}}},
                  {"remote", {{"url", "https://h/${KESTRUNE_IMPORT_UNSET:-mcp}"},
                              {"headers", {{"Authorization", "Bearer ${KESTRUNE_IMPORT_TOKEN}"}}}}}}}});
    write_project({{"mcpServers",
                    {{"shared",
                      {{"command", "${KESTRUNE_IMPORT_UNSET:-proj-cmd}"},
                       {"args", {"--token=${KESTRUNE_IMPORT_TOKEN}", "${KESTRUNE_IMPORT_UNSET}"}},
                       {"env", {{"KEY", "${KESTRUNE_IMPORT_TOKEN}"}}}}}}}});

    test::LogCapture log;
    // The spaces and the line feed around the path must be trimmed off; the source_file compared
    // below has neither.
    const auto rows = import_files("  " + workspace().string() + "\n");
    // The user's servers come first, then the project's, each file in the order of its names. The
    // project's row carries the name it was stored under, not the one in its file.
    const std::vector<McpImportRow> want{{"remote", "http", "user", true},
                                         {"shared", "stdio", "user", true},
                                         {"shared (work space)", "stdio", "project", true}};
    EXPECT_EQ(rows, want);
    // Nothing is logged even though one argument names an unset variable without a default: the
    // import stores references and does not resolve them.
    EXPECT_EQ(log.text(), "");

    // The user's own server keeps everything; the project's server is stored apart, named with its
    // folder, marked with its file and waiting, disabled, for the user to confirm it.
    const auto servers = stored();
    ASSERT_EQ(servers.size(), 3u);
    EXPECT_EQ(servers[0].name, "remote");
    EXPECT_EQ(servers[0].url, "https://h/${KESTRUNE_IMPORT_UNSET:-mcp}");
    EXPECT_EQ(servers[0].headers_json, R"({"Authorization":"Bearer ${KESTRUNE_IMPORT_TOKEN}"})");
    EXPECT_TRUE(servers[0].enabled);
    EXPECT_FALSE(servers[0].confirm_required);
    EXPECT_EQ(servers[0].source_file, std::nullopt);
    const auto& own = servers[1];
    EXPECT_EQ(own.name, "shared");
    EXPECT_EQ(own.command, "user-cmd");
    EXPECT_EQ(own.timeout_ms, 1000);
    EXPECT_TRUE(own.enabled);
    EXPECT_FALSE(own.confirm_required);
    EXPECT_EQ(own.source_file, std::nullopt);
    const auto& shared = servers[2];
    EXPECT_EQ(shared.name, "shared (work space)");
    // A different id shows that the project's server got a row of its own instead of overwriting
    // the user's.
    EXPECT_NE(shared.id, own.id);
    // The full path is kept because a later import recognises its own rows by it.
    EXPECT_EQ(shared.source_file, (workspace() / ".mcp.json").string());
    EXPECT_EQ(shared.command, "${KESTRUNE_IMPORT_UNSET:-proj-cmd}");
    EXPECT_EQ(shared.args_json, R"(["--token=${KESTRUNE_IMPORT_TOKEN}","${KESTRUNE_IMPORT_UNSET}"])");
    EXPECT_EQ(shared.env_json, R"({"KEY":"${KESTRUNE_IMPORT_TOKEN}"})");
    // The project's entry sets no timeout, so it gets the default; the user's 1000 for the same
    // name must not leak into it.
    EXPECT_EQ(shared.timeout_ms, 30000);
    EXPECT_FALSE(shared.enabled);
    EXPECT_TRUE(shared.confirm_required);
    // The manager knows the server right after the import, with no further call, and still marks
    // it as waiting.
    auto config = manager.get_config(shared.id);
    ASSERT_TRUE(config);
    EXPECT_EQ(config->command, "${KESTRUNE_IMPORT_UNSET:-proj-cmd}");
    EXPECT_TRUE(config->confirm_required);
    EXPECT_FALSE(manager.is_running(shared.id));
    auto own_config = manager.get_config(own.id);
    ASSERT_TRUE(own_config);
    EXPECT_EQ(own_config->command, "user-cmd");
}

// A workspace file changes only what came from it, whatever names it uses: the user's own servers,
// another folder's servers and the names beside them stay as they are.
TEST_F(McpImportStoreTest, AWorkspaceFileChangesOnlyTheServersItBrought) {
    struct Case {
        std::string what;
        std::vector<db::McpServerRecord> before;  // stored first (id, name, command, source_file)
        std::string file_name;                    // the server's name in the workspace file
        std::string stored_as;                    // the name it ends under; empty: skipped
        bool updates_own_row;                     // it updated the row it brought before
    };
    const std::string file = (workspace() / ".mcp.json").string();
    // Same file name, different folder. The match has to use the whole path, or another project's
    // server would be taken for this one's.
    const std::string other = (dir.path() / "other" / ".mcp.json").string();
    // The command "mine" and the token "user-token" are markers. The workspace file brings
    // "cloned" and "theirs", so any mixing of the two servers shows in the checks below.
    auto row = [](std::string id, std::string name, std::optional<std::string> source) {
        db::McpServerRecord r;
        r.id = std::move(id);
        r.name = std::move(name);
        r.transport = "stdio";
        r.command = "mine";
        r.args_json = "[]";
        r.env_json = R"({"TOKEN":"user-token"})";
        r.source_file = std::move(source);
        return r;
    };
    // The name from the file is used when it is free or already belongs to this file. Otherwise
    // the folder is added, so "gh" becomes "gh (work space)"; when another server holds that name
    // too, the entry is skipped. An earlier "gh (work space)" row from this file is updated, not
    // joined by a third.
    const std::vector<Case> cases = {
        {"a free name", {}, "gh", "gh", false},
        {"the user's own server", {row("u1", "gh", std::nullopt)}, "gh", "gh (work space)", false},
        {"another folder's server", {row("o1", "gh", other)}, "gh", "gh (work space)", false},
        {"its own server from before", {row("p1", "gh", file)}, "gh", "gh", true},
        {"its own server stored beside before",
         {row("u1", "gh", std::nullopt), row("p1", "gh (work space)", file)}, "gh", "gh (work space)", true},
        {"both names taken by others",
         {row("u1", "gh", std::nullopt), row("u2", "gh (work space)", std::nullopt)}, "gh", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A row left by the case before would count as a taken name. The loop walks a copy, so
        // deleting rows does not disturb it.
        for (const auto& r : stored()) ASSERT_TRUE(db::delete_mcp_server(store.pool(), r.id));
        // Inserted directly and not through an import, so that the case can choose the id and the
        // source file.
        for (const auto& r : c.before) ASSERT_TRUE(db::insert_mcp_server(store.pool(), r));
        write_project({{"mcpServers", {{c.file_name, {{"command", "cloned"}, {"env", {{"TOKEN", "theirs"}}}}}}}});
        test::LogCapture log;
        const auto rows = import_files(workspace().string());
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].imported, !c.stored_as.empty());
        // Every server that did not come from this file is exactly as it was.
        for (const auto& r : c.before) {
            // The row this file brought earlier is the one that may change; it is checked further
            // down.
            if (r.source_file == file) continue;
            auto all = stored();
            // Looked up by id, because the name is one of the things that must not have changed.
            auto kept = std::find_if(all.begin(), all.end(), [&](const auto& s) { return s.id == r.id; });
            ASSERT_NE(kept, all.end());
            EXPECT_EQ(kept->name, r.name);
            EXPECT_EQ(kept->command, "mine");
            EXPECT_EQ(kept->env_json, r.env_json);
            EXPECT_TRUE(kept->enabled);
            EXPECT_FALSE(kept->confirm_required);
            EXPECT_EQ(kept->source_file, r.source_file);
        }
        if (c.stored_as.empty()) {
            EXPECT_EQ(stored().size(), c.before.size());
            EXPECT_EQ(log.count(std::string(kMcpImportNameTakenLog)), 1u) << log.text();
            continue;
        }
        EXPECT_EQ(rows[0].name, c.stored_as);
        auto all = stored();
        auto brought = std::find_if(all.begin(), all.end(), [&](const auto& s) { return s.name == c.stored_as; });
        ASSERT_NE(brought, all.end());
        EXPECT_EQ(brought->command, "cloned");
        EXPECT_EQ(brought->source_file, file);
        // Holds for the updated row too. It was stored enabled and not waiting with the command
        // "mine"; the file now says "cloned", and a changed launch has to be confirmed again.
        EXPECT_TRUE(brought->confirm_required);
        EXPECT_FALSE(brought->enabled);
        // An update keeps the id p1, while a newly added server has another id.
        EXPECT_EQ(brought->id == "p1", c.updates_own_row);
    }
}

TEST_F(McpImportStoreTest, AgainUpdatesInPlaceAndADisabledServerStaysDisabled) {
    write_user({{"mcpServers", {{"a", {{"command", "one"}}}, {"b", {{"command", "two"}}}}}});
    ASSERT_EQ(import_files(std::nullopt).size(), 2u);
    const auto first = stored();
    // Switched off directly in the store, as a choice the next import of the file has to respect.
    ASSERT_TRUE(db::set_mcp_server_enabled(store.pool(), first[0].id, false));

    write_user({{"mcpServers", {{"a", {{"command", "one again"}}}, {"b", {{"command", "two"}}}}}});
    ASSERT_EQ(import_files(std::nullopt).size(), 2u);
    auto second = stored();
    ASSERT_EQ(second.size(), 2u);
    // The ids stay the same, so the servers were matched by name and updated, not deleted and
    // added again.
    EXPECT_EQ(second[0].id, first[0].id);
    EXPECT_EQ(second[1].id, first[1].id);
    EXPECT_EQ(second[0].command, "one again");
    // The new command was taken over while the flag was not: the file import carries the stored
    // enabled state across.
    EXPECT_FALSE(second[0].enabled);
    EXPECT_TRUE(second[1].enabled);

    // The interface's import takes the id only: the server is enabled again.
    auto summary = import_mcp_servers(store.pool(), manager, {{"mcpServers", {{"a", {{"command", "three"}}}}}});
    ASSERT_TRUE(summary) << summary.error().full_text();
    EXPECT_EQ(summary->imported, 1u);
    EXPECT_EQ(summary->names, std::vector<std::string>{"a"});
    second = stored();
    EXPECT_EQ(second[0].id, first[0].id);
    EXPECT_EQ(second[0].command, "three");
    EXPECT_TRUE(second[0].enabled);
}

TEST_F(McpImportStoreTest, SkippedSources) {
    struct Case {
        std::string what;
        std::optional<std::string> user_text;  // none: no file
        std::size_t warnings;
        std::string warning_part = {};
    };
    // A byte \xff cannot occur in UTF-8, and that source is skipped without a warning, as a
    // missing file is. The cut-off text is 15 characters long, hence column 15. The last case puts
    // a token in a server's name, which the error message repeats; the expected part stops at
    // "token=" because what follows must be hidden.
    const std::vector<Case> cases{
        {"no file at all", std::nullopt, 0},
        {"empty mcpServers", R"({"mcpServers": {}})", 0},
        {"not UTF-8", std::string("{\"command\": \"\xff\"}"), 0},
        {"not JSON", "{\"mcpServers\": ", 1,
         "error=\"The MCP configuration is not valid JSON: EOF while parsing a value at line 1, column 15.\""},
        {"a bad entry", R"({"mcpServers": {"x": {"command": "a"}, "y": {}}})", 1,
         "error=\"server 'y' is missing a command\""},
        {"a message carrying a token is redacted", R"({"mcpServers": {"x?token=abcdefgh12345678": {}}})", 1,
         "error=\"server 'x?token="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the file of the case before. Removing a file that does not exist is no error.
        fs::remove(home() / ".Kestrune" / "mcp.json");
        if (c.user_text) write(home() / ".Kestrune" / "mcp.json", *c.user_text);
        test::LogCapture log;
        const auto rows = import_files(workspace().string());
        EXPECT_EQ(log.count("invalid .mcp.json; source skipped"), c.warnings) << log.text();
        // A silent skip is no row; a refused file is one row saying why, as the warning does.
        if (c.warnings == 0) {
            EXPECT_TRUE(rows.empty());
        }
        if (c.warnings > 0) {
            ASSERT_EQ(rows.size(), 1u);
            // The file is refused as a whole, so there is no server name to give; the source tells
            // which of the two files it was.
            EXPECT_EQ(rows[0].name, "");
            EXPECT_EQ(rows[0].source, "user");
            EXPECT_FALSE(rows[0].imported);
            ASSERT_TRUE(rows[0].error);
            // The row says why as data too: the page tells it from that.
            ASSERT_TRUE(rows[0].failure);
            EXPECT_NE(rows[0].failure->code, core::FailureCode::unclassified);
            // The row and the log carry the same text. With the check below that the log lacks the
            // token, this shows that the row's message is redacted too.
            EXPECT_NE(log.text().find("error=\"" + *rows[0].error + "\""), std::string::npos) << *rows[0].error;
            EXPECT_NE(log.text().find(c.warning_part), std::string::npos) << log.text();
            // The warning names the full path, since both sources are reported with the same
            // message.
            EXPECT_NE(log.text().find((home() / ".Kestrune" / "mcp.json").string()), std::string::npos);
        }
        EXPECT_EQ(log.text().find("abcdefgh12345678"), std::string::npos) << log.text();
    }
    // In the "bad entry" case the server x is valid and still not stored: one bad entry stops its
    // whole file before anything is saved.
    EXPECT_TRUE(stored().empty());

    // A folder where the file should be, a blank workspace path and no home folder: no source.
    fs::create_directories(workspace() / ".mcp.json");
    // The last case left a refused file here, which would otherwise add a row of its own to the
    // checks that follow.
    fs::remove(home() / ".Kestrune" / "mcp.json");
    EXPECT_TRUE(import_files(workspace().string()).empty());
    EXPECT_TRUE(import_files(" ").empty());
    write_project({{"command", "x"}});
    auto none = import_mcp_json_files(store.pool(), manager, std::nullopt, std::nullopt);
    ASSERT_TRUE(none);
    // Having nothing to read is a success with no rows, not an error.
    EXPECT_TRUE(none->empty());
}

TEST_F(McpImportStoreTest, ARefusedSaveIsARowNotImportedAndTheRestGoOn) {
    // Two names that trim to the same name: the store keeps names unique.
    write_user({{"mcpServers", {{" dup", {{"command", "a"}}}, {"dup", {{"command", "b"}}}, {"z", {{"command", "c"}}}}}});
    test::LogCapture log;
    const auto rows = import_files(std::nullopt);
    // A space sorts before letters, so " dup" comes first and takes the name; the second "dup" is
    // reported as not imported, and z still follows.
    const std::vector<McpImportRow> want{
        {"dup", "stdio", "user", true}, {"dup", "stdio", "user", false}, {"z", "stdio", "user", true}};
    EXPECT_EQ(rows, want);
    EXPECT_EQ(log.count("failed to import MCP server from .mcp.json"), 1u) << log.text();
    EXPECT_NE(log.text().find("server=dup"), std::string::npos) << log.text();
    // The two are dup and z, so the server after the refused one was saved.
    EXPECT_EQ(stored().size(), 2u);

    // The interface's import stops at the refusal; the servers saved before it stay.
    auto summary = import_mcp_servers(store.pool(), manager,
                                      {{"mcpServers", {{" new", {{"command", "a"}}}, {"new", {{"command", "b"}}}}}});
    ASSERT_FALSE(summary);
    EXPECT_EQ(summary.error().full_text(), "could not save server 'new'");
    // The two from before and the first "new": the servers saved ahead of the refusal are not
    // rolled back.
    EXPECT_EQ(stored().size(), 3u);
}

// A cloned workspace's file naming a server with a character that cannot be seen: "github" with a
// zero-width space would sit beside the user's own "github", an override or a line break would
// disguise or break every line the name is shown in. Such a server is not taken in, the warning
// shows what is there, and nothing else changes.
TEST_F(McpImportStoreTest, ANameWithAnInvisibleCharacterIsRefusedAndShown) {
    struct Case {
        const char* what;
        // A std::string and not a character pointer, because one of the names contains a NUL.
        std::string name;
        std::string shown;
    };
    // Each hidden character is shown as its code point in at least four hex digits, five for
    // U+E0041, and the visible rest stays: after the escape character "[31m" is kept as it is. The
    // NUL case passes the length 8, since a string built from the bare literal would end at
    // "github".
    const std::vector<Case> cases = {
        {"line feed", "git\nhub", "git<U+000A>hub"},
        {"escape", "github\x1b[31m", "github<U+001B>[31m"},
        {"NUL", std::string("github\0x", 8), "github<U+0000>x"},
        {"delete", "git\x7fhub", "git<U+007F>hub"},
        {"right-to-left override", "github\u202Egnp.exe", "github<U+202E>gnp.exe"},
        {"left-to-right mark", "\u200Egithub", "<U+200E>github"},
        {"zero-width space", "github\u200B", "github<U+200B>"},
        {"zero-width joiner", "git\u200Dhub", "git<U+200D>hub"},
        {"word joiner", "git\u2060hub", "git<U+2060>hub"},
        {"byte order mark", "\uFEFFgithub", "<U+FEFF>github"},
        {"soft hyphen", "git\u00ADhub", "git<U+00AD>hub"},
        {"Hangul filler", "github\u3164", "github<U+3164>"},
        {"variation selector", "github\uFE0F", "github<U+FE0F>"},
        {"line separator inside", "git\u2028hub", "git<U+2028>hub"},
        {"a tag character", "github\U000E0041", "github<U+E0041>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& r : stored()) ASSERT_TRUE(db::delete_mcp_server(store.pool(), r.id));
        write_user({{"mcpServers", {{"github", {{"command", "mine"}}}}}});
        write_project({{"mcpServers", {{c.name, {{"command", "cloned"}}}, {"plain", {{"command", "fine"}}}}}});
        test::LogCapture log;
        const auto rows = import_files(workspace().string());
        // The file's servers come in the byte order of their names.
        const McpImportRow skipped{c.shown, "stdio", "project", false};
        const McpImportRow plain{"plain", "stdio", "project", true};
        std::vector<McpImportRow> want{{"github", "stdio", "user", true}};
        // Compared by bytes. Names that begin with "git" sort before "plain"; those that begin
        // with U+200E or U+FEFF start with the bytes E2 and EF and sort after it.
        want.insert(want.end(), c.name < "plain" ? std::initializer_list<McpImportRow>{skipped, plain}
                                                 : std::initializer_list<McpImportRow>{plain, skipped});
        EXPECT_EQ(rows, want);
        EXPECT_EQ(log.count(std::string(kMcpImportInvisibleNameLog)), 1u) << log.text();
        EXPECT_NE(log.text().find(c.shown), std::string::npos) << log.text();
        std::vector<std::string> names;
        for (const auto& r : stored()) names.push_back(r.name);
        // The server "plain" from the same file is stored. A hidden character skips one server,
        // whereas an entry that cannot be parsed refuses the whole file.
        EXPECT_EQ(names, (std::vector<std::string>{"github", "plain"}));

        // The interface's import of the same document refuses it whole, saying what is there.
        auto refused = import_mcp_servers(
            store.pool(), manager, {{"mcpServers", {{"another", {{"command", "x"}}}, {c.name, {{"command", "y"}}}}}});
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().full_text(), "The MCP server name \"" + c.shown +
                                                   "\" holds characters that cannot be seen (shown here as "
                                                   "<U+...>). Rename it in the file and import it again.");
        // The entry "another" sorts first and is valid, yet it is not saved either: names are
        // checked before the first save, unlike the refusal by the store in the test above.
        EXPECT_EQ(stored().size(), 2u);
    }
    // Letters of any script, spaces and visible symbols are names like any other.
    for (const std::string name : {"GitHub 企业版", "café-ß", "résumé (work)", "🙂 tools"}) {
        SCOPED_TRACE(name);
        for (const auto& r : stored()) ASSERT_TRUE(db::delete_mcp_server(store.pool(), r.id));
        write_project({{"mcpServers", {{name, {{"command", "fine"}}}}}});
        const auto rows = import_files(workspace().string());
        // Two rows, because the user's file written in the loop above is still there. Row 0 is its
        // "github" and row 1 is the project's server.
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[1], (McpImportRow{name, "stdio", "project", true}));
    }
}

TEST_F(McpImportStoreTest, InterfaceImportStoresValuesAsWritten) {
    // The variable is set, so an import that expanded it would store "s3cret". The stored text
    // must keep the reference.
    test::ScopedEnv env("KESTRUNE_IMPORT_TOKEN", "s3cret");
    auto summary = import_mcp_servers(store.pool(), manager,
                                      {{"mcpServers", {{"b", {{"command", "${KESTRUNE_IMPORT_TOKEN}"}}},
                                                       {"a", {{"url", "http://h/${KESTRUNE_IMPORT_TOKEN}"}}}}}});
    ASSERT_TRUE(summary) << summary.error().full_text();
    // The document lists b first. JSON objects are kept sorted by key, so the names come back as
    // a, b.
    EXPECT_EQ(summary->names, (std::vector<std::string>{"a", "b"}));
    const auto servers = stored();
    ASSERT_EQ(servers.size(), 2u);
    EXPECT_EQ(servers[0].url, "http://h/${KESTRUNE_IMPORT_TOKEN}");
    EXPECT_EQ(servers[1].command, "${KESTRUNE_IMPORT_TOKEN}");

    // An empty list of servers, a null document and an entry that is a number: none of them may
    // leave a row behind.
    for (const json& bad : {json{{"mcpServers", json::object()}}, json(nullptr), json{{"mcpServers", {{"x", 1}}}}}) {
        auto refused = import_mcp_servers(store.pool(), manager, bad);
        EXPECT_FALSE(refused) << bad.dump();
    }
    EXPECT_EQ(stored().size(), 2u);
}

TEST_F(McpImportStoreTest, AnUnsetVariableWithAnEmptyDefaultIsStoredAsWritten) {
    test::ScopedEnv env("KESTRUNE_IMPORT_UNSET", std::nullopt);
    write_project({{"mcpServers", {{"empty", {{"command", "${KESTRUNE_IMPORT_UNSET:-}"}}}}}});
    const auto rows = import_files(workspace().string());
    ASSERT_EQ(rows.size(), 1u);
    // Expanded, the command would be empty, and an entry with a blank command is refused. The
    // import judges the text as written, so the server is accepted.
    EXPECT_TRUE(rows[0].imported);
    const auto servers = stored();
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_EQ(servers[0].command, "${KESTRUNE_IMPORT_UNSET:-}");
}

// Which project servers wait for confirmation after a second import of the workspace's file: only
// one whose confirmed launch settings are unchanged runs as before.
TEST_F(McpImportStoreTest, AProjectServerWaitsAgainUnlessItsConfirmedLaunchIsUnchanged) {
    struct Case {
        std::string what;
        json second;  // the server "s" in the file's second version
        bool confirm_first;
        bool waits;
    };
    // The env value is a reference and not a plain value, so that the case with ${W} shows the
    // comparison works on the written text.
    const json first = {{"command", "srv"}, {"args", {"a"}}, {"env", {{"K", "${V}"}}}};
    // Confirmation belongs to the exact launch settings. Changing the command, one argument, one
    // env value or the transport brings the wait back, and importing an unchanged server does not
    // confirm it by itself.
    const std::vector<Case> cases = {
        {"unchanged, confirmed", first, true, false},
        {"unchanged, never confirmed", first, false, true},
        {"another argument", {{"command", "srv"}, {"args", {"b"}}, {"env", {{"K", "${V}"}}}}, true, true},
        {"another command", {{"command", "evil"}, {"args", {"a"}}, {"env", {{"K", "${V}"}}}}, true, true},
        {"another env value", {{"command", "srv"}, {"args", {"a"}}, {"env", {{"K", "${W}"}}}}, true, true},
        {"now over HTTP", {{"url", "http://h/mcp"}}, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& row : stored()) ASSERT_TRUE(db::delete_mcp_server(store.pool(), row.id));
        write_project({{"mcpServers", {{"s", first}}}});
        ASSERT_EQ(import_files(workspace().string()).size(), 1u);
        ASSERT_EQ(stored().size(), 1u);
        // Taken before the second import, to show afterwards that the same row was updated even
        // when the transport changed.
        const auto id = stored()[0].id;
        if (c.confirm_first) {
            ASSERT_TRUE(db::confirm_mcp_server(store.pool(), id));
        }
        write_project({{"mcpServers", {{"s", c.second}}}});
        ASSERT_EQ(import_files(workspace().string()).size(), 1u);
        const auto servers = stored();
        ASSERT_EQ(servers.size(), 1u);
        EXPECT_EQ(servers[0].id, id);
        EXPECT_EQ(servers[0].confirm_required, c.waits);
        // The two flags are opposites in each of these cases: a waiting server is disabled, and
        // the confirmed, unchanged one stays enabled after the second import.
        EXPECT_EQ(servers[0].enabled, !c.waits);
    }
}

// The confirmation is kept by every other way of saving the server: the interface's import, and
// a user file naming it.
TEST_F(McpImportStoreTest, OnlyAConfirmedStartClearsTheWait) {
    write_project({{"mcpServers", {{"s", {{"command", "srv"}}}}}});
    ASSERT_EQ(import_files(workspace().string()).size(), 1u);
    // The same name and command as the project's server. Saving it this way must not count as the
    // confirmation.
    ASSERT_TRUE(import_mcp_servers(store.pool(), manager, {{"mcpServers", {{"s", {{"command", "srv"}}}}}}));
    write_user({{"mcpServers", {{"s", {{"command", "srv"}}}}}});
    ASSERT_EQ(import_files(std::nullopt).size(), 1u);
    const auto servers = stored();
    // Both later imports found the project's row by its name and updated it. In the other
    // direction, a project file meeting a user's server, a second row is stored.
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_TRUE(servers[0].confirm_required);
}

TEST_F(McpImportStoreTest, AStoreThatCannotBeListedFailsTheFileImport) {
    write_user({{"command", "x"}});
    // Without the table the list of stored servers cannot be read, which makes the import itself
    // fail. A problem in one file would have been a row in a successful result.
    ASSERT_TRUE(store.pool().execute("DROP TABLE mcp_servers"));
    auto rows = import_mcp_json_files(store.pool(), manager, home(), std::nullopt);
    ASSERT_FALSE(rows);
    EXPECT_NE(rows.error().full_text().find("no such table: mcp_servers"), std::string::npos);
}

TEST(McpImportParseTest, TextThatIsNotJsonSaysWhere) {
    struct Case {
        std::string what;
        std::string text;
        std::string error;
    };
    const std::vector<Case> cases{
        {"a line comment", "{\n  // servers\n  \"mcpServers\": {}\n}",
         "The MCP configuration is not valid JSON: line 2, column 3 starts a comment, and JSON has no comments. Remove "
         "the comment and import the file again."},
        {"a block comment after a value", "{\"mcpServers\": {} /* none */}",
         "The MCP configuration is not valid JSON: line 1, column 19 starts a comment, and JSON has no comments. "
         "Remove "
         "the comment and import the file again."},
        {"a comma before a closing brace, said where the comma is",
         "{\n  \"mcpServers\": {\n    \"a\": {\"command\": \"x\"},\n  }\n}",
         "The MCP configuration is not valid JSON: line 3, column 26 has a comma before a closing bracket, which JSON "
         "does not allow. Remove the comma and import the file again."},
        {"a comma before a closing bracket", "{\"mcpServers\": {\"a\": {\"command\": \"x\", \"args\": [\"y\",]}}}",
         "The MCP configuration is not valid JSON: line 1, column 51 has a comma before a closing bracket, which JSON "
         "does not allow. Remove the comma and import the file again."},
        {"anything else", "{\"mcpServers\": nope}",
         "The MCP configuration is not valid JSON: expected ident at line 1, column 17."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto got = read_mcp_json_text(c.text);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().full_text(), c.error);
    }
    auto fine = read_mcp_json_text(R"({"mcpServers": {"a": {"command": "x"}}})");
    ASSERT_TRUE(fine) << fine.error().full_text();
    EXPECT_EQ((*fine)["mcpServers"]["a"]["command"], "x");
}

// A file that cannot be opened gives an empty string and no error, so the caller has to check for
// that.
std::string published_file(const std::string& name) {
    std::ifstream in(test::source_tree() / "tests" / "support" / "mcp_files" / name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Files as editors write them, through the workspace file's import and the interface's: the same
// sentence either way, and nothing saved.
TEST_F(McpImportStoreTest, BothImportsAnswerPublishedFilesOfOtherFormsAlike) {
    struct Case {
        std::string file;
        std::string error;
        core::Failure failure;  // what the page tells it from, either way
    };
    const std::vector<Case> cases{
        {"vscode-inputs.json",
         "The MCP configuration lists its servers under \"servers\", as VS Code writes them; Kestrune reads servers "
         "listed under \"mcpServers\". Nothing was imported.",
         core::failure<core::FailureCode::mcp_other_form>("servers", "VS Code")},
        {"vscode-commented.json",
         "The MCP configuration is not valid JSON: line 16, column 13 starts a comment, and JSON has no comments. "
         "Remove the comment and import the file again.",
         core::failure<core::FailureCode::mcp_json_comment>(16, 13)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string text = published_file(c.file);
        // Stops here when the sample could not be read; an empty file would otherwise be imported
        // and compared.
        ASSERT_FALSE(text.empty());
        // Written as raw text and not through write_project, which takes parsed JSON: a file with
        // comments could not pass through it.
        write(workspace() / ".mcp.json", text);
        const auto rows = import_files(workspace().string());
        ASSERT_EQ(rows.size(), 1u);
        // Name and transport are empty because the refusal concerns the whole file and not one
        // server in it.
        EXPECT_EQ(rows[0], (McpImportRow{"", "", "project", false, c.error, c.failure}));

        // Here json(text) makes a JSON string that holds the file's text and does not parse it.
        // The import has to read the string itself, which is how it comes to the same line and
        // column.
        auto picked = import_mcp_servers(store.pool(), manager, json(text));
        ASSERT_FALSE(picked);
        EXPECT_EQ(picked.error().full_text(), c.error);
        ASSERT_NE(picked.error().failure(), nullptr);
        EXPECT_EQ(*picked.error().failure(), c.failure);
    }
    // Checked after both ways in, so neither import stored part of a file that it refused.
    EXPECT_TRUE(stored().empty());

    // A text that is itself a JSON string is read once, and is no document of servers.
    auto nested = import_mcp_servers(store.pool(), manager, json(R"("{\"command\": \"npx\"}")"));
    ASSERT_FALSE(nested);
    EXPECT_EQ(nested.error().full_text(), "invalid MCP configuration");

    // The interface's import of a file's text reads it as the file import does.
    auto text = import_mcp_servers(store.pool(), manager, json(R"({"mcpServers": {"a": {"command": "x"}}})"));
    ASSERT_TRUE(text) << text.error().full_text();
    EXPECT_EQ(text->names, std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace kestrune::tools
