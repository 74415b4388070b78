#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <future>
#include <string>
#include <vector>

#include "catalogue_commands_fixture.hpp"
#include "db/pool.hpp"
#include "db/repository/agent.hpp"
#include "desktop/commands/agents.hpp"
#include "desktop/commands/tool_grants.hpp"

namespace kestrune::desktop {
namespace {

using nlohmann::json;

constexpr const char* kNoSuchId = "0190a0a0-0000-7000-8000-000000000001";
constexpr const char* kForeignKeyText = "This refers to something that no longer exists";

class AgentCommandsTest : public CatalogueCommandsTest {
protected:
    void prepare() override {
        CatalogueCommandsTest::prepare();
        register_agents(dispatcher);
        register_tool_grants(dispatcher);
    }

    json create(json input) { return ok_value("create_agent", {{"input", std::move(input)}}); }
    json agent_named(const std::string& name, const std::string& role = "coder") {
        return create({{"name", name}, {"role", role}});
    }
    std::string model() {
        if (model_id_.empty()) model_id_ = make_model(make_provider()["id"])["id"];
        return model_id_;
    }
    json stored(const std::string& id) {
        auto agent = db::get_agent(store.pool(), id);
        EXPECT_TRUE(agent && *agent) << id;
        return agent && *agent ? json(db::serialize_agent(**agent)) : json();
    }
    json route(json input) { return ok_value("create_route", {{"input", std::move(input)}}); }

    std::string model_id_;
};

TEST_F(AgentCommandsTest, DeclaredAsTheCommandTableSays) {
    expect_declared_as_command_table(
        {"list_agents", "create_agent", "update_agent", "delete_agent", "list_routes", "create_route", "delete_route"});
}

TEST_F(AgentCommandsTest, CreatedAgentsTakeTheirDefaultsAndAreListedOldestFirst) {
    EXPECT_EQ(ok_value("list_agents"), json::array());
    // Making the first model seeds the default agent.
    model();
    json listed_before = ok_value("list_agents");

    const json first = create({{"name", "Reviewer"},
                               {"role", "reviewer"},
                               {"default_model_id", model()},
                               {"system_prompt", "Be strict."},
                               {"max_turns", 3},
                               {"enabled", false}});
    EXPECT_EQ(first["name"], "Reviewer");
    EXPECT_EQ(first["role"], "reviewer");
    EXPECT_EQ(first["default_model_id"], model());
    EXPECT_EQ(first["system_prompt"], "Be strict.");
    // Only the four keys of a new agent are read; the rest take the defaults.
    EXPECT_EQ(first["description"], nullptr);
    EXPECT_EQ(first["is_orchestrator"], false);
    EXPECT_EQ(first["max_parallelism"], 1);
    EXPECT_EQ(first["max_turns"], 25);
    EXPECT_EQ(first["token_budget"], nullptr);
    EXPECT_EQ(first["enabled"], true);
    EXPECT_EQ(first["config_json"], nullptr);
    EXPECT_EQ(first["created_at_ms"], first["updated_at_ms"]);
    EXPECT_EQ(first, stored(first["id"]));

    // Keys of another type count as absent; an empty name is a name.
    const json second = create({{"name", ""}, {"role", "orchestrator"}, {"default_model_id", 7}, {"system_prompt", 1}});
    EXPECT_EQ(second["name"], "");
    EXPECT_EQ(second["default_model_id"], nullptr);
    EXPECT_EQ(second["system_prompt"], nullptr);
    EXPECT_EQ(second["is_orchestrator"], false);

    listed_before.push_back(first);
    listed_before.push_back(second);
    EXPECT_EQ(ok_value("list_agents"), listed_before);
}

TEST_F(AgentCommandsTest, CreateRefusesBadInputAndWritesNothing) {
    struct Case {
        json input;
        std::string error;
    };
    const std::vector<Case> cases = {
        {json::array(), "missing name"},
        {nullptr, "missing name"},
        {{{"name", 5}, {"role", "coder"}}, "missing name"},
        {{{"name", "A"}}, "missing role"},
        {{{"name", "A"}, {"role", nullptr}}, "missing role"},
        {{{"name", "A"}, {"role", "Coder"}}, "invalid role: Coder"},
        {{{"name", "A"}, {"role", ""}}, "invalid role: "},
        {{{"name", "A"}, {"role", "coder"}, {"default_model_id", "model-1"}},
         "invalid character: found `m` at 1"},
        {{{"name", "A"}, {"role", "coder"}, {"default_model_id", kNoSuchId}}, kForeignKeyText},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of("create_agent", {{"input", c.input}}), c.error) << c.input;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM agents"), 0);
    EXPECT_NE(error_of("create_agent", json::object()).find("`input`"), std::string::npos);
}

TEST_F(AgentCommandsTest, UpdateLaysOnlyWellTypedKeysOverTheStoredAgent) {
    const json created = agent_named("Base");
    const std::string id = created["id"];
    auto other_model = make_model(make_provider({}, "Other")["id"], {{"model_key", "beta"}})["id"];

    // The starting point of every case: every column set, config_json included.
    db::Agent base = db::get_agent(store.pool(), id).value().value();
    base.description = "desc";
    base.default_model_id = model();
    base.system_prompt = "prompt";
    base.max_parallelism = 2;
    base.max_turns = 7;
    base.token_budget = 1000;
    base.config_json = R"({"kept":true})";

    struct Case {
        json patch;
        json changes;  // the answered columns that differ from the base
    };
    const std::vector<Case> cases = {
        {{{"enabled", false}}, {{"enabled", false}}},
        {{{"enabled", 0}}, json::object()},
        {{{"max_turns", -3}}, json::object()},
        {{{"max_turns", 2.5}}, json::object()},
        {{{"max_turns", 3.0}}, json::object()},
        {{{"max_turns", "9"}}, json::object()},
        {{{"max_turns", 0}}, {{"max_turns", 0}}},
        {{{"max_turns", 4294967296ull}}, {{"max_turns", 4294967295ull}}},
        {{{"max_parallelism", 3}}, {{"max_parallelism", 3}}},
        {{{"max_parallelism", -1}}, json::object()},
        {{{"description", nullptr}}, json::object()},
        {{{"description", "new"}}, {{"description", "new"}}},
        {{{"system_prompt", nullptr}, {"default_model_id", nullptr}}, json::object()},
        {{{"token_budget", nullptr}}, json::object()},
        {{{"token_budget", -1}}, json::object()},
        {{{"token_budget", 0.5}}, json::object()},
        {{{"token_budget", 18446744073709551615ull}}, json::object()},
        {{{"token_budget", 9223372036854775807ll}}, {{"token_budget", 9223372036854775807ll}}},
        {{{"token_budget", 0}}, {{"token_budget", 0}}},
        {{{"name", 5}}, json::object()},
        {{{"name", ""}}, {{"name", ""}}},
        {{{"role", "planner"}}, {{"role", "planner"}}},
        {{{"role", 3}}, json::object()},
        {{{"is_orchestrator", 1}}, json::object()},
        {{{"is_orchestrator", true}}, {{"is_orchestrator", true}}},
        {{{"default_model_id", other_model}}, {{"default_model_id", other_model}}},
        {{{"config_json", "{}"}, {"created_at_ms", 1}, {"updated_at_ms", 1}}, json::object()},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(db::update_agent_row(store.pool(), base));
        const json before = stored(id);
        json input = c.patch;
        input["id"] = id;
        const json answered = ok_value("update_agent", {{"input", input}});
        json expected = before;
        expected.update(c.changes);
        expected["updated_at_ms"] = answered["updated_at_ms"];
        EXPECT_EQ(answered, expected) << c.patch;
        EXPECT_GE(answered["updated_at_ms"].get<int64_t>(), before["updated_at_ms"].get<int64_t>());
        EXPECT_EQ(stored(id), answered) << c.patch;
    }
}

TEST_F(AgentCommandsTest, UpdateRefusesBadInputAndWritesNothing) {
    const json agent = create({{"name", "Keep"}, {"role", "coder"}, {"default_model_id", model()}});
    const std::string id = agent["id"];
    struct Case {
        json input;
        std::string error;
    };
    const std::vector<Case> cases = {
        {json::array(), "missing id"},
        {{{"enabled", false}}, "missing id"},
        {{{"id", 5}, {"enabled", false}}, "missing id"},
        {{{"id", "agent-1"}}, "invalid character: found `g` at 2"},
        {{{"id", kNoSuchId}, {"enabled", false}}, "agent not found"},
        // The agent is looked up before the role is checked.
        {{{"id", kNoSuchId}, {"role", "Boss"}}, "agent not found"},
        {{{"id", id}, {"name", "Changed"}, {"enabled", false}, {"role", "Boss"}}, "invalid role"},
        {{{"id", id}, {"name", "Changed"}, {"default_model_id", "m"}}, "invalid character: found `m` at 1"},
        {{{"id", id}, {"name", "Changed"}, {"default_model_id", kNoSuchId}}, kForeignKeyText},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of("update_agent", {{"input", c.input}}), c.error) << c.input;
        EXPECT_EQ(stored(id), agent) << c.input;
    }
}

// The settings screen flips `enabled` while another edit of the same agent may be under way: each
// edit must keep the column the other one wrote.
TEST_F(AgentCommandsTest, ConcurrentUpdatesKeepEachOthersColumns) {
    const std::string id = agent_named("Busy")["id"];
    for (int round = 0; round < 25; ++round) {
        const bool enabled = round % 2 == 1;
        const std::string description = "round " + std::to_string(round);
        auto flip = std::async(std::launch::async, [&] {
            return call("update_agent", {{"input", {{"id", id}, {"enabled", enabled}}}});
        });
        auto edit = std::async(std::launch::async, [&] {
            return call("update_agent", {{"input", {{"id", id}, {"description", description}, {"max_turns", round}}}});
        });
        const CommandReply a = flip.get();
        const CommandReply b = edit.get();
        ASSERT_TRUE(a.ok) << a.error;
        ASSERT_TRUE(b.ok) << b.error;
        const json now = stored(id);
        ASSERT_EQ(now["enabled"], enabled) << round;
        ASSERT_EQ(now["description"], description) << round;
        ASSERT_EQ(now["max_turns"], round) << round;
    }
}

TEST_F(AgentCommandsTest, DeleteTakesTheAgentsGrantsAndRoutesWithIt) {
    const std::string gone = agent_named("Gone")["id"];
    const std::string stays = agent_named("Stays")["id"];
    ASSERT_TRUE(call("grant_tool", {{"agentId", gone}, {"toolName", "file.read"}}).ok);
    const json to_gone = route({{"capability", "vision.ocr"}, {"target_agent_id", gone}});
    const json from_gone = route({{"capability", "tool.call"}, {"source_agent_id", gone}, {"target_agent_id", stays}});
    const json kept = route({{"capability", "tool.call"}, {"target_agent_id", stays}});

    EXPECT_EQ(ok_value("delete_agent", {{"id", gone}}), nullptr);
    EXPECT_EQ(ok_value("list_agents").size(), 1u);
    EXPECT_EQ(ok_value("list_tool_grants", {{"agentId", gone}}), json::array());
    EXPECT_EQ(ok_value("list_routes"), json::array({kept}));

    // An id of no agent is no error; a text that is no id is.
    EXPECT_EQ(ok_value("delete_agent", {{"id", gone}}), nullptr);
    EXPECT_EQ(error_of("delete_agent", {{"id", "1"}}), "invalid length: found 1");
    EXPECT_EQ(ok_value("list_agents").size(), 1u);
}

TEST_F(AgentCommandsTest, CreateRouteReadsEachKeyOrTakesItsDefault) {
    const std::string source = agent_named("Source")["id"];
    const std::string target = agent_named("Target", "vision")["id"];

    const json plain = route({{"capability", "vision.ocr"}, {"target_agent_id", target}});
    EXPECT_EQ(plain["source_agent_id"], nullptr);
    EXPECT_EQ(plain["capability"], "vision.ocr");
    EXPECT_EQ(plain["target_agent_id"], target);
    EXPECT_EQ(plain["priority"], 0);
    EXPECT_EQ(plain["condition_json"], nullptr);
    EXPECT_EQ(plain["fallback_policy"], "ask_user");
    EXPECT_EQ(plain["max_attempts"], 1);
    EXPECT_EQ(plain["timeout_ms"], nullptr);
    EXPECT_EQ(plain["enabled"], true);
    EXPECT_EQ(plain["created_at_ms"], plain["updated_at_ms"]);

    struct Case {
        json keys;
        json changes;  // the answered columns that differ from `plain`'s
    };
    const std::vector<Case> cases = {
        {{{"priority", -5}}, {{"priority", -5}}},
        {{{"priority", 2.5}}, json::object()},
        {{{"priority", "3"}}, json::object()},
        {{{"priority", 3000000000ll}}, {{"priority", 2147483647}}},
        {{{"priority", -3000000000ll}}, {{"priority", -2147483648ll}}},
        {{{"priority", 18446744073709551615ull}}, json::object()},
        {{{"max_attempts", -1}}, json::object()},
        {{{"max_attempts", 4}}, {{"max_attempts", 4}}},
        {{{"max_attempts", 1.5}}, json::object()},
        {{{"max_attempts", 5000000000ll}}, {{"max_attempts", 4294967295ull}}},
        {{{"timeout_ms", 5000}}, {{"timeout_ms", 5000}}},
        {{{"timeout_ms", -1}}, json::object()},
        {{{"fallback_policy", 7}}, json::object()},
        {{{"fallback_policy", "next_route"}}, {{"fallback_policy", "next_route"}}},
        {{{"fallback_policy", "fail"}}, {{"fallback_policy", "fail"}}},
        {{{"source_agent_id", 5}}, json::object()},
        {{{"source_agent_id", source}}, {{"source_agent_id", source}}},
        {{{"capability", "made.up"}}, {{"capability", "made.up"}}},
        {{{"condition_json", "{}"}, {"enabled", false}}, json::object()},
    };
    for (const auto& c : cases) {
        json input = {{"capability", "vision.ocr"}, {"target_agent_id", target}};
        input.update(c.keys);
        const json made = route(input);
        json expected = plain;
        expected.update(c.changes);
        for (const char* own : {"id", "created_at_ms", "updated_at_ms"}) expected[own] = made[own];
        EXPECT_EQ(made, expected) << c.keys;
    }
}

TEST_F(AgentCommandsTest, CreateRouteRefusesBadInputAndWritesNothing) {
    const std::string target = agent_named("Target")["id"];
    struct Case {
        json input;
        std::string error;
    };
    const std::vector<Case> cases = {
        {json::array(), "missing capability"},
        {{{"capability", 1}, {"target_agent_id", target}}, "missing capability"},
        {{{"capability", "tool.call"}}, "missing target_agent_id"},
        {{{"capability", "tool.call"}, {"target_agent_id", 1}}, "missing target_agent_id"},
        {{{"capability", "tool.call"}, {"target_agent_id", target}, {"fallback_policy", "Fail"}},
         "invalid fallback_policy"},
        {{{"capability", "tool.call"}, {"target_agent_id", "7"}}, "invalid length: found 1"},
        // The source is read first.
        {{{"source_agent_id", "5"}}, "invalid length: found 1"},
        {{{"capability", "tool.call"}, {"target_agent_id", kNoSuchId}}, kForeignKeyText},
        {{{"capability", "tool.call"}, {"target_agent_id", target}, {"source_agent_id", kNoSuchId}},
         kForeignKeyText},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of("create_route", {{"input", c.input}}), c.error) << c.input;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM agent_routes"), 0);
}

TEST_F(AgentCommandsTest, RoutesOfAnAgentComeWithThoseForEveryAgentByPriority) {
    const std::string a = agent_named("A")["id"];
    const std::string b = agent_named("B")["id"];
    const json a_late = route({{"capability", "tool.call"}, {"source_agent_id", a}, {"target_agent_id", b}, {"priority", 9}});
    const json any_mid = route({{"capability", "vision.ocr"}, {"target_agent_id", b}, {"priority", 5}});
    const json b_first = route({{"capability", "tool.call"}, {"source_agent_id", b}, {"target_agent_id", a}, {"priority", -1}});
    const json a_early = route({{"capability", "audio.asr"}, {"source_agent_id", a}, {"target_agent_id", b}, {"priority", 1}});

    EXPECT_EQ(ok_value("list_routes", {{"sourceAgentId", a}}), json::array({a_early, any_mid, a_late}));
    EXPECT_EQ(ok_value("list_routes", {{"sourceAgentId", b}}), json::array({b_first, any_mid}));
    EXPECT_EQ(ok_value("list_routes", {{"sourceAgentId", nullptr}}), json::array({b_first, a_early, any_mid, a_late}));
    EXPECT_EQ(ok_value("list_routes"), json::array({b_first, a_early, any_mid, a_late}));
    EXPECT_EQ(ok_value("list_routes", {{"sourceAgentId", kNoSuchId}}), json::array({any_mid}));
    EXPECT_EQ(error_of("list_routes", {{"sourceAgentId", "a"}}), "invalid length: found 1");

    EXPECT_EQ(ok_value("delete_route", {{"id", any_mid["id"]}}), nullptr);
    EXPECT_EQ(ok_value("delete_route", {{"id", any_mid["id"]}}), nullptr);
    EXPECT_EQ(error_of("delete_route", {{"id", "3"}}), "invalid length: found 1");
    EXPECT_EQ(ok_value("list_routes", {{"sourceAgentId", a}}), json::array({a_early, a_late}));
}

}  // namespace
}  // namespace kestrune::desktop
