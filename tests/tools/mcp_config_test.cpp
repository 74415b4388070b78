// MCP server configurations: the interface's JSON form in both directions and the conversions to
// and from a stored row, written to and read back from a real store.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/record.hpp"
#include "db/pool.hpp"
#include "db/repository/mcp_server.hpp"
#include "support/temp_store.hpp"
#include "tools/mcp/mcp_config.hpp"

namespace kestrune::tools {
namespace {

using nlohmann::json;

// Checks how one MCP server's settings move between interface JSON, McpServerConfig and a stored
// row. The way in from JSON, decode, is strict: a wrong type is an error. Reading a row is
// lenient: a value that cannot be used becomes the default, since mcp_config_from_record returns a
// plain configuration and has no way to fail. Writing a row sits between the two and can refuse a
// timeout. Each conversion is first checked alone against literal values, then the last test
// chains them through a store, where a timeout of 0 changes on the way back.
core::Result<McpServerConfig> decode(const json& value) { return core::json::from_value<McpServerConfig>(value); }

// The smallest object decode accepts. No command is given even for stdio, so decoding checks types
// and does not ask whether the server could be started.
json minimal(std::string_view kind = "stdio") {
    return {{"id", "s1"}, {"name", "files"}, {"transport", {{"kind", kind}}}};
}

TEST(McpConfigTest, DecodingFillsDefaultsAndIgnoresUnknownKeys) {
    json value = minimal("http");
    // An extra key goes inside the transport object as well as at the top, because tolerance at
    // one level does not prove it at the other.
    value["transport"]["extra"] = 1;
    value["unknown"] = "x";
    auto config = decode(value);
    ASSERT_TRUE(config) << config.error().full_text();
    EXPECT_EQ(config->transport, McpTransport::Http);
    EXPECT_EQ(config->command, std::nullopt);
    EXPECT_TRUE(config->args.empty());
    EXPECT_TRUE(config->env.empty());
    EXPECT_TRUE(config->headers.empty());
    EXPECT_TRUE(config->enabled);
    // The same 30000 stands in for a stored timeout that is zero or negative, as the row cases
    // below show.
    EXPECT_EQ(config->timeout_ms, 30000u);

    json zero = minimal();
    // An explicit 0 is a value, not a missing key, so decoding keeps it; it turns into the default
    // when it is read back from a row.
    zero["timeout_ms"] = 0;
    // Null means "no command" because the field is optional. For timeout_ms, args, env, headers
    // and enabled null is refused, as the next test shows.
    zero["command"] = nullptr;
    zero["timeout_ms"] = 0;
    auto kept = decode(zero);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->timeout_ms, 0u);

    json top = minimal();
    // Decoding takes the whole unsigned range, 18446744073709551615 included. The smaller limit of
    // the signed column applies later, when the row is made.
    top["timeout_ms"] = std::numeric_limits<uint64_t>::max();
    auto largest = decode(top);
    ASSERT_TRUE(largest);
    EXPECT_EQ(largest->timeout_ms, std::numeric_limits<uint64_t>::max());
}

TEST(McpConfigTest, DecodingRefusesWrongTypes) {
    struct Case {
        std::string what;
        json value;
    };
    // Starts from a fresh valid object and sets one key, so a refusal can come from that key
    // alone. An existing key such as transport is replaced.
    auto with = [](std::string key, json v) {
        json out = minimal();
        out[key] = std::move(v);
        return out;
    };
    json no_id = minimal();
    no_id.erase("id");
    json no_transport = minimal();
    no_transport.erase("transport");
    // The braces decide the JSON shape: {"a", 1} becomes the array ["a",1], while {{"A", 1}}
    // becomes the object {"A":1}.
    const std::vector<Case> cases{
        {"kind in upper case", minimal("HTTP")},
        {"unknown kind", minimal("sse")},
        {"transport without kind", with("transport", json::object())},
        {"transport a string", with("transport", "stdio")},
        {"negative timeout", with("timeout_ms", -1)},
        {"fractional timeout", with("timeout_ms", 1.5)},
        {"null timeout", with("timeout_ms", nullptr)},
        {"number in args", with("args", {"a", 1})},
        {"null args", with("args", nullptr)},
        {"null env", with("env", nullptr)},
        {"number in env", with("env", {{"A", 1}})},
        {"null headers", with("headers", nullptr)},
        {"null enabled", with("enabled", nullptr)},
        {"missing id", no_id},
        {"missing transport", no_transport},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto decoded = decode(c.value);
        EXPECT_FALSE(decoded.has_value());
    }
    EXPECT_EQ(decode(minimal("HTTP")).error().full_text(), "unknown variant `HTTP`, expected `stdio` or `http`");
    // The sign has to be checked before the conversion: -1 cast to uint64_t would be the largest
    // value, which the test above accepts as a real timeout.
    EXPECT_EQ(decode(with("timeout_ms", -1)).error().full_text(), "invalid value: integer `-1`, expected u64");
}

TEST(McpConfigTest, EncodingWritesTenKeysInByteOrder) {
    McpServerConfig config{.id = "s1", .name = "remote", .transport = McpTransport::Http, .url = "http://h/mcp"};
    // Given in reverse on purpose. Headers are held in a sorted map, so the order of writing them
    // leaves no trace.
    config.headers = {{"X-B", "2"}, {"X-A", "1"}};
    const json out = mcp_config_to_json(config);
    std::vector<std::string> keys;
    for (const auto& [key, value] : out.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"args", "command", "enabled", "env", "headers", "id", "name",
                                              "timeout_ms", "transport", "url"}));
    EXPECT_EQ(out["transport"], json({{"kind", "http"}}));
    // An absent command is written as null rather than left out, which is why decode has to accept
    // null for it.
    EXPECT_EQ(out["command"], nullptr);
    EXPECT_EQ(out["args"], json::array());
    EXPECT_EQ(out["env"], json::object());
    EXPECT_EQ(out.dump(), json::parse(out.dump()).dump());
    // Decoding the encoded form gives the configuration back.
    auto back = decode(out);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, config);
}

TEST(McpConfigTest, RecordFromConfigFollowsTheColumnRules) {
    McpServerConfig http{.id = "h", .name = "remote", .transport = McpTransport::Http, .url = " http://h/mcp "};
    auto row = mcp_record_from_config(http);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->transport, "http");
    EXPECT_EQ(row->args_json, "[]");
    EXPECT_EQ(row->env_json, "{}");
    // Empty headers become NULL, while empty args and env become the texts [] and {}.
    EXPECT_EQ(row->headers_json, std::nullopt);
    // The spaces stay: trimming belongs to the importer's parsing, not to this conversion.
    EXPECT_EQ(row->url, " http://h/mcp ");
    EXPECT_EQ(row->command, std::nullopt);
    EXPECT_EQ(row->timeout_ms, 30000);
    EXPECT_TRUE(row->enabled);

    McpServerConfig stdio{.id = "s", .name = "local", .command = "node", .args = {"a b", "c"}, .enabled = false};
    stdio.env = {{"K", "v"}};
    stdio.headers = {{"X", "y"}};
    stdio.timeout_ms = 0;
    row = mcp_record_from_config(stdio);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->transport, "stdio");
    EXPECT_EQ(row->args_json, R"(["a b","c"])");
    EXPECT_EQ(row->env_json, R"({"K":"v"})");
    EXPECT_EQ(row->headers_json, R"({"X":"y"})");
    EXPECT_FALSE(row->enabled);
    EXPECT_EQ(row->timeout_ms, 0);

    // The column is signed: the largest value that fits is kept, one more is refused.
    stdio.timeout_ms = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    row = mcp_record_from_config(stdio);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->timeout_ms, std::numeric_limits<int64_t>::max());
    // The sum is unsigned, so it gives 9223372036854775808 without overflow. A plain cast to the
    // column's type would make it negative, and a negative timeout reads back as 30000.
    stdio.timeout_ms += 1;
    row = mcp_record_from_config(stdio);
    ASSERT_FALSE(row);
    EXPECT_EQ(row.error().full_text(),
              "timeout_ms 9223372036854775808 does not fit the store: at most 9223372036854775807");
}

TEST(McpConfigTest, ConfigFromRecordToleratesEveryStoredShape) {
    struct Case {
        std::string what;
        db::McpServerRecord row;
        McpServerConfig expected;
    };
    // Applies the edits from left to right to a base row; with no edits it gives the "all NULL"
    // case.
    auto row = [](auto&&... edits) {
        db::McpServerRecord r{.id = "s", .name = "n", .transport = "stdio"};
        (edits(r), ...);
        return r;
    };
    auto config = [](auto&&... edits) {
        McpServerConfig c{.id = "s", .name = "n"};
        (edits(c), ...);
        return c;
    };
    // An expected config() means the stored value was dropped for the default. One bad element
    // loses the whole column: ["a", 1] gives no args at all, not ["a"].
    const std::vector<Case> cases{
        {"all NULL", row(), config()},
        {"transport HTTP in upper case is stdio", row([](auto& r) { r.transport = "HTTP"; }), config()},
        {"http", row([](auto& r) { r.transport = "http"; }),
         config([](auto& c) { c.transport = McpTransport::Http; })},
        {"timeout 0", row([](auto& r) { r.timeout_ms = 0; }), config()},
        {"negative timeout", row([](auto& r) { r.timeout_ms = -5; }), config()},
        {"timeout 1", row([](auto& r) { r.timeout_ms = 1; }), config([](auto& c) { c.timeout_ms = 1; })},
        {"args not JSON", row([](auto& r) { r.args_json = "[oops"; }), config()},
        {"args with a number", row([](auto& r) { r.args_json = R"(["a", 1])"; }), config()},
        {"args an object", row([](auto& r) { r.args_json = "{}"; }), config()},
        {"args", row([](auto& r) { r.args_json = R"(["a","b"])"; }),
         config([](auto& c) { c.args = {"a", "b"}; })},
        {"env with one number", row([](auto& r) { r.env_json = R"({"A":"1","B":2})"; }), config()},
        {"env not JSON", row([](auto& r) { r.env_json = "nope"; }), config()},
        {"env", row([](auto& r) { r.env_json = R"({"A":"1"})"; }), config([](auto& c) { c.env = {{"A", "1"}}; })},
        {"headers array", row([](auto& r) { r.headers_json = R"(["x"])"; }), config()},
        {"disabled, both command and url kept",
         row([](auto& r) {
             // Command and url are both kept whatever the transport, so the conversion never
             // chooses between them.
             r.enabled = false;
             r.command = " node ";
             r.url = "http://h";
         }),
         config([](auto& c) {
             c.enabled = false;
             c.command = " node ";
             c.url = "http://h";
         })},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(mcp_config_from_record(c.row), c.expected);
    }
}

TEST(McpConfigTest, RowsRoundTripThroughARealStore) {
    test::TempStore store;
    ASSERT_TRUE(store.ok()) << store.error();
    McpServerConfig config{.id = "s", .name = "both", .command = "node", .args = {"x"}, .url = "http://h"};
    config.env = {{"A", "1"}};
    // Zero is the one value here that does not survive the round trip.
    config.timeout_ms = 0;
    auto row = mcp_record_from_config(config);
    ASSERT_TRUE(row);
    ASSERT_TRUE(db::insert_mcp_server(store.pool(), *row));
    auto rows = db::list_mcp_servers(store.pool());
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].headers_json, std::nullopt);
    EXPECT_EQ((*rows)[0].timeout_ms, 0);
    McpServerConfig back = mcp_config_from_record((*rows)[0]);
    // Stored 0 reads back as the default; everything else comes back as written.
    EXPECT_EQ(back.timeout_ms, 30000u);
    // Putting the 0 back lets a single comparison cover all the other fields.
    back.timeout_ms = 0;
    EXPECT_EQ(back, config);
}

}  // namespace
}  // namespace kestrune::tools
