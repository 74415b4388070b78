// What the MCP servers offer, listed against real servers: the fixture over stdio (prompts in two
// pages, resources with and without the optional members) beside a fixture that never answers
// prompts/list.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "support/fake_mcp.hpp"
#include "support/log_capture.hpp"
#include "support/mcp_reference.hpp"
#include "tools/mcp/mcp_connect.hpp"
#include "tools/mcp/mcp_listings.hpp"
#include "tools/mcp/mcp_manager.hpp"

namespace kestrune::tools {
namespace {

using nlohmann::json;

// Members not named here keep their defaults, so a test that needs another time limit sets
// timeout_ms on the returned value before it connects. The args are passed to the fixture program
// and select its behaviour, as "--silent-prompts" does.
McpServerConfig fixture(std::string id, std::string name, std::vector<std::string> args = {}) {
    return {.id = std::move(id), .name = std::move(name), .command = test::fake_mcp_program(), .args = std::move(args)};
}

// The configuration has to be stored first, because connect_mcp_server is given only the id. A
// failed ASSERT_TRUE returns from this helper alone, not from the calling test, so callers wrap
// the call in ASSERT_NO_FATAL_FAILURE to stop there too.
void connect(McpClientManager& manager, const McpServerConfig& config) {
    manager.upsert_config(config);
    auto tools = connect_mcp_server(manager, config.id);
    ASSERT_TRUE(tools) << tools.error().full_text();
}

// nlohmann::json keeps object members sorted by key, so the expected lists below are alphabetical.
// Comparing the whole list catches an unexpected member as well as a missing one.
std::vector<std::string> keys_of(const json& object) {
    std::vector<std::string> out;
    for (const auto& [key, value] : object.items()) out.push_back(key);
    return out;
}

TEST(McpListingsTest, NoRunningServerListsNothingAndLogsNothing) {
    McpClientManager manager;
    // Stored but never connected: the manager knows the server, yet has no running client to ask.
    manager.upsert_config(fixture("idle", "Idle"));
    test::LogCapture log;
    EXPECT_EQ(mcp_tools_listing(manager), json::array());
    EXPECT_EQ(mcp_prompts_listing(manager), json::array());
    EXPECT_EQ(mcp_resources_listing(manager), json::array());
    // The text must be exactly empty, so even a harmless note about the idle server would fail
    // here.
    EXPECT_EQ(log.text(), "");
}

TEST(McpListingsTest, PromptsAndResourcesOfEveryRunningServerASilentOneSkipped) {
    McpClientManager manager;
    ASSERT_NO_FATAL_FAILURE(connect(manager, fixture("srv-notes", "Notes")));
    // Its limit is one second (timeout_ms below 1000 is raised to it).
    auto silent = fixture("srv-silent", "Silent", {"--silent-prompts"});
    silent.timeout_ms = 500;
    ASSERT_NO_FATAL_FAILURE(connect(manager, silent));

    // Capture begins after both connects, so nothing logged while connecting can enter the counts
    // below.
    test::LogCapture log;
    const json prompts = mcp_prompts_listing(manager);
    // One line in total: the silent server's failure is logged once, and the answering server adds
    // none.
    EXPECT_EQ(log.count("MCP prompts/list failed"), 1u) << log.text();
    EXPECT_NE(log.text().find("MCP prompts/list failed server=srv-silent"), std::string::npos) << log.text();

    // Both pages of the answering server, nothing of the silent one; only the known members.
    const json want_prompts = json::array({
        {{"server_id", "srv-notes"}, {"name", "greet"}, {"title", "Greeting"}, {"arguments", json::array()},
         {"server_name", "Notes"}},
        {{"server_id", "srv-notes"},
         {"name", "review"},
         {"description", "Reviews a file"},
         {"arguments",
          json::array({{{"name", "path"}, {"title", "Path"}, {"description", "File to read"}, {"required", true}},
                       {{"name", "focus"}}})},
         {"server_name", "Notes"}},
    });
    // Arrays compare in order, so "greet" must come before "review". The comparison also covers
    // absent members: the "focus" argument has a name and nothing else, with no defaults filled in
    // for its title, description or required flag.
    EXPECT_EQ(prompts, want_prompts);
    // "greet" has no description, and its key is missing rather than empty, while "arguments" is
    // present although the prompt takes none.
    EXPECT_EQ(keys_of(prompts[0]), (std::vector<std::string>{"arguments", "name", "server_id", "server_name", "title"}));

    // The silent server still answers resources/list: both servers' resources.
    const json resources = mcp_resources_listing(manager);
    // The capture still holds the earlier prompts failure, so this counts the resources message by
    // its own text instead of expecting an empty log.
    EXPECT_EQ(log.count("MCP resources/list failed"), 0u) << log.text();
    // Two servers with two resources each, 2 x 2 = 4. This shows that a timed-out prompts/list
    // does not cost a server its later listings.
    ASSERT_EQ(resources.size(), 4u) << resources.dump();
    // Entries are told apart by uri, so the check does not depend on the order in which the
    // servers are listed.
    for (const auto& r : resources) {
        if (r["uri"] == "fake://readme") {
            EXPECT_EQ(keys_of(r), (std::vector<std::string>{"description", "mime_type", "name", "server_id",
                                                            "server_name", "size", "title", "uri"}));
            EXPECT_EQ(r["size"], 42);
            EXPECT_EQ(r["mime_type"], "text/markdown");
        } else {
            EXPECT_EQ(r["uri"], "fake://logo");
            EXPECT_EQ(keys_of(r), (std::vector<std::string>{"name", "server_id", "server_name", "uri"}));
        }
        // The name must match the id within the same entry, which would expose entries labelled
        // with the other server's name.
        EXPECT_EQ(r["server_name"], r["server_id"] == "srv-notes" ? "Notes" : "Silent");
    }
    manager.stop_all();
}

TEST(McpListingsTest, ToolsCarryTheServerNameOrTheIdWithoutAConfiguration) {
    McpClientManager manager;
    ASSERT_NO_FATAL_FAILURE(connect(manager, fixture("srv-notes", "Notes")));
    json tools = mcp_tools_listing(manager);
    // An empty listing would let the loop below pass without checking anything.
    ASSERT_FALSE(tools.empty());
    bool echo = false;
    for (const auto& t : tools) {
        EXPECT_EQ(keys_of(t), (std::vector<std::string>{"description", "display_name", "input_schema", "name",
                                                        "server_id", "server_name", "tool_key"}));
        // The display name keeps the tool's name unchanged: "read file" gives "Notes / read file",
        // while its key ends in "read-file".
        EXPECT_EQ(t["display_name"], "Notes / " + t["name"].get<std::string>());
        // The key a turn calls the tool by: the server's and the tool's names, each with what is
        // not a letter, digit or "_" turned into "-".
        if (t["name"] == "echo") { EXPECT_EQ(t["tool_key"], "mcp__Notes__echo"); }
        if (t["name"] == "read file") { EXPECT_EQ(t["tool_key"], "mcp__Notes__read-file"); }
        if (t["name"] == "echo") {
            echo = true;
            EXPECT_EQ(t["description"], "Echoes the message");
            EXPECT_EQ(t["input_schema"]["type"], "object");
        }
    }
    // The echo checks sit behind a condition, so this proves that the loop really met that tool.
    EXPECT_TRUE(echo);

    // A client that runs on after its configuration left the manager: its id stands in.
    ASSERT_TRUE(manager.remove_config("srv-notes"));
    tools = mcp_tools_listing(manager);
    ASSERT_FALSE(tools.empty());
    EXPECT_EQ(tools[0]["server_name"], "srv-notes");
    // With a start position of 0, rfind can match only at the very beginning, so a result of 0
    // means the text has this prefix.
    EXPECT_EQ(tools[0]["display_name"].get<std::string>().rfind("srv-notes / ", 0), 0u);
    const json prompts = mcp_prompts_listing(manager);
    // "greet" and "review" again: the prompts are still fetched from the running client, and only
    // the label has changed.
    ASSERT_EQ(prompts.size(), 2u);
    EXPECT_EQ(prompts[0]["server_name"], "srv-notes");
    manager.stop_all();
}

TEST(McpListingsTest, TheReferenceServerBesideAFixtureThatNeverListsPrompts) {
    KESTRUNE_MCP_REFERENCE_OR_SKIP(everything, "mcp-server-everything");
    McpClientManager manager;
    ASSERT_NO_FATAL_FAILURE(connect(
        manager, {.id = "srv-everything", .name = "Everything", .command = everything.string(), .args = {"stdio"}}));
    auto quiet = fixture("srv-quiet", "Quiet", {"--silent-prompts"});
    // The shortest limit there is, as smaller values are raised to it. It keeps the wait for the
    // unanswered prompts/list near one second.
    quiet.timeout_ms = 1000;
    ASSERT_NO_FATAL_FAILURE(connect(manager, quiet));

    test::LogCapture log;
    const json prompts = mcp_prompts_listing(manager);
    EXPECT_EQ(log.count("MCP prompts/list failed"), 1u) << log.text();
    EXPECT_NE(log.text().find("MCP prompts/list failed server=srv-quiet"), std::string::npos) << log.text();
    ASSERT_FALSE(prompts.empty());
    bool without_arguments = false;
    for (const auto& p : prompts) {
        // Each prompt must come from the reference server, since the quiet one contributes none.
        EXPECT_EQ(p["server_id"], "srv-everything");
        EXPECT_EQ(p["server_name"], "Everything");
        // "arguments" is always there; an argument's absent members stay absent.
        ASSERT_TRUE(p.contains("arguments") && p["arguments"].is_array()) << p.dump();
        for (const auto& a : p["arguments"]) {
            EXPECT_TRUE(a.contains("name")) << a.dump();
            // An optional member without a value has to be left out, so a null anywhere in an
            // argument fails.
            for (const auto& [key, value] : a.items()) EXPECT_FALSE(value.is_null()) << a.dump();
        }
        if (p["arguments"].empty()) {
            without_arguments = true;
            EXPECT_EQ(keys_of(p), (std::vector<std::string>{"arguments", "description", "name", "server_id",
                                                            "server_name", "title"}));
        }
    }
    // The exact key list is checked only for prompts without arguments, so at least one must have
    // been seen.
    EXPECT_TRUE(without_arguments) << prompts.dump();

    const json resources = mcp_resources_listing(manager);
    EXPECT_EQ(log.count("MCP resources/list failed"), 0u) << log.text();
    std::size_t reference = 0;
    for (const auto& r : resources) {
        // The quiet fixture still answers resources/list, and its readme has a size, so its
        // entries would fail the checks meant for the reference server.
        if (r["server_id"] != "srv-everything") continue;
        ++reference;
        EXPECT_EQ(r["server_name"], "Everything");
        // The reference server gives no sizes: the member is left out, never null.
        EXPECT_FALSE(r.contains("size")) << r.dump();
        for (const auto& [key, value] : r.items()) EXPECT_FALSE(value.is_null()) << r.dump();
    }
    // Without a counted entry, the checks in the loop would have passed unused.
    EXPECT_GT(reference, 0u) << resources.dump();
    manager.stop_all();
}

}  // namespace
}  // namespace kestrune::tools
