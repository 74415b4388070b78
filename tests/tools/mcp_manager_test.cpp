// The MCP client manager: configurations, stopping with shared handles, shared tool keys and the
// reload from a real store. A recording connection stands in for a live one here; the client
// tests run real servers.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "db/pool.hpp"
#include "db/repository/mcp_server.hpp"
#include "support/temp_store.hpp"
#include "tools/mcp/mcp_manager.hpp"

namespace kestrune::tools {
namespace {

// Counts how often a connection ended.
class RecordingConnection : public McpConnection {
public:
    // The counter is shared with the test, which still reads it after the connection is destroyed.
    explicit RecordingConnection(std::shared_ptr<std::atomic<int>> ended) : ended_(std::move(ended)) {}
    // A connection counts as ended when it is destroyed, that is, when its last shared handle is
    // released.
    ~RecordingConnection() override { ++*ended_; }

private:
    std::shared_ptr<std::atomic<int>> ended_;
};

McpToolDescriptor tool(std::string name, std::string server_id) {
    return {std::move(name), "", nlohmann::json::object(), std::move(server_id)};
}

// Keeps the snapshot's own order, which the tests below expect to be sorted by key.
std::vector<std::string> keys_of(const McpClientManager& manager) {
    std::vector<std::string> out;
    for (const auto& [key, descriptor] : manager.tools_snapshot()) out.push_back(key);
    return out;
}

TEST(McpManagerTest, ConfigurationsAreSharedByCopies) {
    McpClientManager manager;
    // The copy refers to the same state: the name "two" written through it is read through the
    // original, and after it removes "a" the original finds nothing left to remove.
    McpClientManager copy = manager;
    EXPECT_EQ(manager.get_config("a"), std::nullopt);
    manager.upsert_config({.id = "a", .name = "one"});
    copy.upsert_config({.id = "a", .name = "two"});
    ASSERT_TRUE(manager.get_config("a"));
    EXPECT_EQ(manager.get_config("a")->name, "two");
    EXPECT_TRUE(manager.running_snapshot().empty());
    EXPECT_TRUE(copy.remove_config("a"));
    EXPECT_FALSE(manager.remove_config("a"));
}

TEST(McpManagerTest, StopWhileAnotherHolderKeepsTheHandle) {
    McpClientManager manager;
    auto ended = std::make_shared<std::atomic<int>>(0);
    manager.replace_tools("s", "files", {tool("read", "s"), tool("write", "s")});
    manager.put_running("s", std::make_shared<RecordingConnection>(ended));

    // A second owner beside the manager, standing for a caller that is still using the connection.
    McpHandle held = manager.running_handle("s");
    ASSERT_TRUE(held);
    manager.stop("s");
    // Gone from both maps at once; the connection lives on with its holder.
    EXPECT_FALSE(manager.is_running("s"));
    EXPECT_EQ(manager.running_handle("s"), nullptr);
    EXPECT_TRUE(manager.tools_snapshot().empty());
    // stop released only the manager's handle, so the destructor has not run yet.
    EXPECT_EQ(*ended, 0);
    held.reset();
    EXPECT_EQ(*ended, 1);

    // The last handle: stop ends the connection itself.
    manager.put_running("s", std::make_shared<RecordingConnection>(ended));
    manager.stop("s");
    // The same counter goes on from 1. No one else holds this connection, so it ends within stop.
    EXPECT_EQ(*ended, 2);
}

TEST(McpManagerTest, StopOfAnIdNotRunningStillDropsItsTools) {
    McpClientManager manager;
    auto ended = std::make_shared<std::atomic<int>>(0);
    manager.put_running("other", std::make_shared<RecordingConnection>(ended));
    manager.replace_tools("s", "files", {tool("read", "s")});
    // No handle was ever put in for "s", yet its tools are removed by server id.
    manager.stop("s");
    EXPECT_TRUE(manager.tools_snapshot().empty());
    EXPECT_TRUE(manager.is_running("other"));
    manager.stop("unknown");
    // Neither the stop of "s" nor that of an unknown id touched the connection of "other".
    EXPECT_EQ(*ended, 0);
    manager.stop_all();
    EXPECT_EQ(*ended, 1);
    EXPECT_TRUE(manager.running_snapshot().empty());
}

TEST(McpManagerTest, ReplacingARunningHandleEndsTheOldConnection) {
    McpClientManager manager;
    auto ended = std::make_shared<std::atomic<int>>(0);
    manager.put_running("s", std::make_shared<RecordingConnection>(ended));
    manager.put_running("s", std::make_shared<RecordingConnection>(ended));
    // Both connections share the counter, so 1 means the old one has ended while the new one is
    // still held.
    EXPECT_EQ(*ended, 1);
    EXPECT_EQ(manager.running_snapshot().size(), 1u);
}

TEST(McpManagerTest, ServersWhoseNamesSanitiseAlikeShareOneKey) {
    McpClientManager manager;
    // "my server" and "my.server" both become "my-server", so the two "read" tools meet at
    // mcp__my-server__read. "only.a" becomes "only-a" and stays with server "a" alone.
    manager.replace_tools("a", "my server", {tool("read", "a"), tool("only.a", "a")});
    manager.replace_tools("b", "my.server", {tool("read", "b")});
    EXPECT_EQ(keys_of(manager), (std::vector<std::string>{"mcp__my-server__only-a", "mcp__my-server__read"}));
    for (const auto& [key, descriptor] : manager.tools_snapshot()) {
        if (key == "mcp__my-server__read") {
            EXPECT_EQ(descriptor.server_id, "b");  // the last connected wins
        }
    }
    // Stopping the winner removes the shared key for both.
    manager.stop("b");
    // The shared key held only the descriptor of "b", so server "a" does not get its own "read"
    // back until its tools are registered again.
    EXPECT_EQ(keys_of(manager), (std::vector<std::string>{"mcp__my-server__only-a"}));
    // A reconnect replaces the server's own descriptors, and only those.
    manager.replace_tools("a", "my server", {tool("list", "a")});
    // "only-a" is gone because the new list does not contain it: the list replaces the old one and
    // is not merged into it.
    EXPECT_EQ(keys_of(manager), (std::vector<std::string>{"mcp__my-server__list"}));
}

TEST(McpManagerTest, ReloadReadsRowsInNameOrderAndKeepsConfigurationsOfDeletedRows) {
    test::TempStore store;
    ASSERT_TRUE(store.ok()) << store.error();
    // The list's element type is deduced from the first entry, so only that one spells out
    // std::pair. Insertion order and id order would both put "beta" first, so only sorting by name
    // gives the result expected below.
    for (auto [id, name] : {std::pair{"1", "beta"}, {"2", "Alpha"}, {"3", "gamma"}}) {
        ASSERT_TRUE(db::insert_mcp_server(store.pool(), {.id = id, .name = name, .transport = "stdio"}));
    }
    McpClientManager manager;
    manager.upsert_config({.id = "gone", .name = "deleted elsewhere"});
    auto rows = reload_mcp_configs(store.pool(), manager);
    ASSERT_TRUE(rows) << rows.error().full_text();
    std::vector<std::string> names;
    for (const auto& row : *rows) names.push_back(row.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "beta", "gamma"}));
    ASSERT_TRUE(manager.get_config("2"));
    // The inserted rows set no timeout, so this is the default that reaches the configuration.
    EXPECT_EQ(manager.get_config("2")->timeout_ms, 30000u);
    // A reload adds and updates configurations but does not remove those without a row.
    EXPECT_TRUE(manager.get_config("gone"));

    // A failed read leaves the manager as it was.
    manager.upsert_config({.id = "1", .name = "changed in memory"});
    // Without its table the next read must fail, while the pool itself stays usable.
    ASSERT_TRUE(store.pool().execute("DROP TABLE mcp_servers", {}));
    EXPECT_FALSE(reload_mcp_configs(store.pool(), manager));
    EXPECT_EQ(manager.get_config("1")->name, "changed in memory");
}

}  // namespace
}  // namespace kestrune::tools
