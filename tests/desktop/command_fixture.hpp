// The shared base of the command tests: a real Dispatcher over an AppState and an EventBus, with
// helpers that invoke a command by name with JSON arguments and wait for its reply, and a check
// that registered commands are declared the way the web side's command table says.
// StoreCommandFixture adds a real migrated SQLite store in a temporary folder as the state's pool.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/pool.hpp"
#include "db/repository/session.hpp"
#include "desktop/dispatcher.hpp"
#include "desktop/event_bus.hpp"
#include "desktop/state.hpp"
#include "support/source_tree.hpp"
#include "support/temp_store.hpp"

namespace kestrune::desktop {

// The "task" argument of "team_add_task": a paused, unassigned task of the session's root thread.
inline nlohmann::json paused_task_json(const std::string& id, const db::Session& session, const std::string& title,
                                       const std::string& description) {
    return {{"id", id},
            {"session_id", session.id},
            {"creator_thread_id", *session.root_thread_id},
            {"assignee_agent_id", ""},
            {"title", title},
            {"description", description},
            {"required_capability", ""},
            {"status", "paused"},
            {"priority", 0},
            {"dependencies", nlohmann::json::array()},
            {"created_at_ms", 1},
            {"budget", nlohmann::json::object()},
            {"usage", nlohmann::json::array({0, 0, 0, 0})}};
}

// The events a listener holds, parsed ({"event", "payload"}, oldest first), taken the way the
// bridge's writer takes them: one take that waits up to `wait` for the first.
inline std::vector<nlohmann::json> take_events(EventListener& listener, std::chrono::milliseconds wait) {
    std::vector<std::shared_ptr<const std::string>> texts;
    listener.next(texts, wait);
    std::vector<nlohmann::json> out;
    for (const auto& text : texts) out.push_back(nlohmann::json::parse(*text));
    return out;
}

// Every event until a take of `wait` brings none.
inline std::vector<nlohmann::json> drain_events(EventListener& listener, std::chrono::milliseconds wait) {
    std::vector<std::shared_ptr<const std::string>> texts;
    while (listener.next(texts, wait) == EventListener::Next::event) {
    }
    std::vector<nlohmann::json> out;
    for (const auto& text : texts) out.push_back(nlohmann::json::parse(*text));
    return out;
}

// The payloads of the `name` events among `events`.
inline std::vector<nlohmann::json> payloads_of(const std::vector<nlohmann::json>& events, std::string_view name) {
    std::vector<nlohmann::json> out;
    for (const auto& e : events)
        if (e["event"] == name) out.push_back(e["payload"]);
    return out;
}

// Takes events until a `name` payload whose "status" is no longer "running" (it is the last one
// returned) or until `limit` has passed, which fails the test.
inline std::vector<nlohmann::json> progress_until_end(EventListener& listener, std::string_view name,
                                                      std::chrono::seconds limit) {
    std::vector<nlohmann::json> out;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        for (auto& payload : payloads_of(take_events(listener, std::chrono::milliseconds(50)), name)) {
            out.push_back(payload);
            if (payload["status"] != "running") return out;
        }
    }
    ADD_FAILURE() << "no " << name << " event ended the task";
    return out;
}

class CommandFixture : public ::testing::Test {
protected:
    using json = nlohmann::json;

    // `reply_timeout` is a generous limit for one reply, not a speed check.
    explicit CommandFixture(std::chrono::seconds reply_timeout = std::chrono::seconds(60))
        : dispatcher(state, *state.local_pin, events), reply_timeout_(reply_timeout) {}

    // Running bodies may use members of the derived fixture, so they stop before any of those go.
    void TearDown() override { dispatcher.shutdown(std::chrono::seconds(10)); }

    CommandReply call(const std::string& name, const json& args = json::object()) {
        auto promise = std::make_shared<std::promise<CommandReply>>();
        auto future = promise->get_future();
        bool found = dispatcher.dispatch(name, Invocation{args.dump(), true},
                                         [promise](CommandReply r) { promise->set_value(std::move(r)); });
        EXPECT_TRUE(found) << name;
        if (!found) return {};
        EXPECT_EQ(future.wait_for(reply_timeout_), std::future_status::ready);
        return future.get();
    }

    json ok_value(const std::string& name, const json& args = json::object()) {
        auto reply = call(name, args);
        EXPECT_TRUE(reply.ok) << name << ": " << reply.error;
        return reply.ok ? json::parse(reply.value_json) : json();
    }

    std::string error_of(const std::string& name, const json& args) {
        auto reply = call(name, args);
        EXPECT_FALSE(reply.ok) << name << " answered " << reply.value_json;
        return reply.error;
    }

    // Each of `names` is in the contract the page is made from (web/src/bridge/contract.json) and
    // registered with its run kind, state flag and argument keys, kinds and record names, in order.
    void expect_declared_as_command_table(const std::set<std::string>& names) {
        const auto table_path = kestrune::test::source_tree() / "web/src/bridge/contract.json";
        std::ifstream in(table_path);
        ASSERT_TRUE(in) << table_path;
        const json table = json::parse(in);
        std::size_t seen = 0;
        for (const auto& row : table["commands"]) {
            const auto name = row["name"].get<std::string>();
            if (!names.contains(name)) continue;
            ++seen;
            const CommandSpec* spec = dispatcher.find(name);
            ASSERT_NE(spec, nullptr) << name;
            EXPECT_EQ(spec->run == RunKind::sync ? "sync" : "task", row["run"].get<std::string>()) << name;
            EXPECT_EQ(spec->uses_state, row["state"].get<bool>()) << name;
            ASSERT_EQ(spec->args.size(), row["args"].size()) << name;
            for (std::size_t i = 0; i < spec->args.size(); ++i) {
                EXPECT_EQ(spec->args[i].key, row["args"][i]["key"].get<std::string>()) << name;
                EXPECT_EQ(std::string(arg_kind_name(spec->args[i].kind)), row["args"][i]["kind"].get<std::string>())
                    << name;
                if (row["args"][i].contains("record")) {
                    EXPECT_EQ(spec->args[i].record_name, row["args"][i]["record"].get<std::string>()) << name;
                }
            }
        }
        EXPECT_EQ(seen, names.size());
    }

    AppState state;
    EventBus events;
    Dispatcher dispatcher;

private:
    std::chrono::seconds reply_timeout_;
};

// A base of its own so the store is made before, and closed after, the state sharing its pool.
struct MigratedStoreHolder {
    test::TempStore store;
};

class StoreCommandFixture : protected MigratedStoreHolder, public CommandFixture {
protected:
    using CommandFixture::CommandFixture;

    void SetUp() override {
        ASSERT_TRUE(store.ok()) << store.error();
        state.pool = store.shared_pool();
        prepare();
    }

    // The fixture's own setup (registering its commands, seeding rows) once the store is in place.
    virtual void prepare() {}

    // The first column of the first row of `sql`, or -1.
    int64_t count(const std::string& sql) {
        auto n = store.pool().with([&](db::Conn& c) { return c.query_int64(sql); });
        EXPECT_TRUE(n) << sql;
        return n && *n ? **n : -1;
    }
};

}  // namespace kestrune::desktop
