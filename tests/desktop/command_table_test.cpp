// Checks every command the application registers against the command table: the contract the page
// is made from (web/src/bridge/contract.json: run kind, state flag, arguments) and the page's own
// table of the same commands (web/src/bridge/commands.json: area, whether a screen calls it).
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <set>

#include <nlohmann/json.hpp>

#include "desktop/commands/registry.hpp"
#include "desktop/dispatcher.hpp"
#include "desktop/event_bus.hpp"
#include "desktop/state.hpp"
#include "support/source_tree.hpp"

namespace kestrune::desktop {
namespace {

using nlohmann::json;

// A file that can't be opened fails the EXPECT but doesn't stop the function: json::parse then
// throws on the empty input, which ends the calling test with a second failure.
json load(const char* file) {
    const auto path = kestrune::test::source_tree() / "web/src/bridge" / file;
    std::ifstream in(path);
    EXPECT_TRUE(in.good()) << path;
    return json::parse(in);
}

// Fills two name sets, one from each JSON file, and counts along the way, then compares the totals
// with fixed numbers. A command added to or removed from either file has to be matched in the
// other and in the totals below.
TEST(CommandTable, HoldsTheWholeContract) {
    const json contract = load("contract.json");
    const auto& commands = contract["commands"];
    std::set<std::string> names;
    int sync = 0, with_state = 0, ui = 0;
    std::map<std::string, int> per_area;
    std::set<std::string> listed;
    const json table = load("commands.json");
    for (const auto& c : table["commands"]) {
        // insert().second is false for a name seen before, so a repeated row is reported by name
        // instead of only making the set smaller than the list.
        EXPECT_TRUE(listed.insert(c["name"].get<std::string>()).second) << "duplicate " << c["name"];
        ui += c["ui"].get<bool>();
        per_area[c["area"].get<std::string>()]++;
    }
    for (const auto& c : commands) {
        EXPECT_TRUE(names.insert(c["name"].get<std::string>()).second) << "duplicate " << c["name"];
        // The comparison adds 1 or 0, so a row with another run kind simply isn't counted.
        sync += c["run"] == "sync";
        with_state += c["state"].get<bool>();
        for (const auto& a : c["args"]) {
            // camelCase keys: no underscores, lower-case first letter.
            const auto key = a["key"].get<std::string>();
            EXPECT_EQ(key.find('_'), std::string::npos) << c["name"] << " " << key;
            // islower is undefined for negative values, hence the cast. An empty key fails too,
            // since key[0] is then the terminating zero.
            EXPECT_TRUE(std::islower(static_cast<unsigned char>(key[0]))) << key;
        }
    }
    EXPECT_EQ(names.size(), 207u);
    EXPECT_EQ(listed, names);
    // Together with the loop over four names further down, this fixes the sync set exactly: four
    // in all, and those four are among them.
    EXPECT_EQ(sync, 4);
    // The commands that act in a folder read the state for the places the workspace check refuses.
    EXPECT_EQ(with_state, 197);
    EXPECT_EQ(ui, 137);
    // The whole map is compared, so a new or misspelt area fails as well as a wrong count. The
    // eight counts add up to 207, the number of names checked above.
    EXPECT_EQ(per_area, (std::map<std::string, int>{{"shell", 8},
                                                    {"mcp", 11},
                                                    {"sessions", 21},
                                                    {"providers", 32},
                                                    {"teams", 37},
                                                    {"workspaces", 42},
                                                    {"local_models", 21},
                                                    {"maintenance", 35}}));
    for (std::string s : {"list_model_probe_profiles", "set_window_mode", "set_window_flight_mode", "quit_app"}) {
        auto it = std::find_if(commands.begin(), commands.end(), [&](const json& c) { return c["name"] == s; });
        // Must be an ASSERT, as the next line dereferences the iterator.
        ASSERT_NE(it, commands.end()) << s;
        EXPECT_EQ((*it)["run"], "sync") << s;
    }
    EXPECT_TRUE(names.contains("list_tools"));
    EXPECT_TRUE(names.contains("mcp_list_tools"));
}

// Strict in one direction only: a registered command must have a matching contract row, while a
// row without a registered command is just printed at the end.
TEST(CommandTable, RegisteredCommandsMatchTheTable) {
    const json table = load("contract.json");
    std::map<std::string, json> by_name;
    for (const auto& c : table["commands"]) by_name[c["name"].get<std::string>()] = c;

    AppState state;
    EventBus events;
    Dispatcher dispatcher(state, *state.local_pin, events);
    // Only the declarations are read afterwards, through names() and find(). No command is called,
    // so empty hooks are enough.
    register_commands(dispatcher, CommandHooks{});

    const auto registered = dispatcher.names();
    // With nothing registered the loop below would pass without checking a thing.
    EXPECT_FALSE(registered.empty());
    for (const auto& name : registered) {
        SCOPED_TRACE(name);
        auto it = by_name.find(name);
        ASSERT_NE(it, by_name.end()) << "registered command is not in the table";
        const json& row = it->second;
        const CommandSpec* spec = dispatcher.find(name);
        ASSERT_NE(spec, nullptr);
        // A run kind other than sync is compared as "task".
        EXPECT_EQ(spec->run == RunKind::sync ? "sync" : "task", row["run"].get<std::string>());
        EXPECT_EQ(spec->uses_state, row["state"].get<bool>());
        // Equal sizes make the shared index valid. Arguments are compared by position, so the same
        // keys in another order fail.
        ASSERT_EQ(spec->args.size(), row["args"].size());
        for (std::size_t i = 0; i < spec->args.size(); ++i) {
            EXPECT_EQ(spec->args[i].key, row["args"][i]["key"].get<std::string>());
            EXPECT_EQ(std::string(arg_kind_name(spec->args[i].kind)), row["args"][i]["kind"].get<std::string>());
            // The record name is compared only for arguments whose row gives one.
            if (row["args"][i].contains("record")) {
                EXPECT_EQ(spec->args[i].record_name, row["args"][i]["record"].get<std::string>());
            }
        }
    }

    std::set<std::string> have(registered.begin(), registered.end());
    std::vector<std::string> missing;
    // by_name is a sorted map, so the missing names come out in alphabetical order.
    for (const auto& [name, row] : by_name)
        if (!have.contains(name)) missing.push_back(name);
    std::cout << "[command table] " << registered.size() << " of " << by_name.size() << " commands registered; "
              << missing.size() << " not yet:";
    for (const auto& m : missing) std::cout << " " << m;
    std::cout << std::endl;
}

}  // namespace
}  // namespace kestrune::desktop
