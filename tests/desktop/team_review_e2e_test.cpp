// Cross-validation in the real binary: a team made by team_build_cross_validation runs through the
// durable worker against the kestrune-fake-provider program, each agent on a model of its own so
// every answer is scripted. Two of three candidates agree; the reviewer is told so in its contract
// and asks for rework, so its verdict and feedback are stored, the candidates run once more and
// the reviewer itself ends completed without running again.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bridge_test_client.hpp"
#include "db/connection.hpp"
#include "db/pool.hpp"
#include "send_message_e2e_support.hpp"
#include "support/app_process.hpp"
#include "support/bridge_call.hpp"

namespace kestrune::desktop::send_e2e {
// Named apart from the other end-to-end files, which share a unity build with this one.
namespace team_review_e2e {

int64_t count_query(db::Conn& conn, std::string_view sql, const db::Params& params = {}) {
    auto got = conn.query_int64(sql, params);
    return got && *got ? **got : -1;
}

std::vector<std::string> texts_query(db::Conn& conn, std::string_view sql, const db::Params& params = {}) {
    std::vector<std::string> out;
    auto st = conn.for_each(sql, params, [&](const db::Row& r) -> core::Status {
        out.push_back(r.text_or("v", ""));
        return core::ok();
    });
    EXPECT_TRUE(st) << st.error().full_text();
    return out;
}

// An answer for every request of one model, as often as it is asked.
json answer_for(const std::string& model, const std::string& text) {
    json exchange = streamed_text({text});
    exchange.erase("times");
    exchange["model"] = model;
    return exchange;
}

TEST(TeamReviewE2eTest, AReviewerAskingForReworkSendsTheCandidatesBackOnce) {
    const std::map<std::string, std::string> answers = {
        {"m-a", "Oslo"}, {"m-b", "OSLO  "}, {"m-c", "Bergen"}, {"m-r", R"({"status":"rework"})"}};
    json script = json::array();
    for (const auto& [model, text] : answers) script.push_back(answer_for(model, text));
    AppWithEvents run(script);
    ASSERT_TRUE(run.ok());
    auto [fake, app, reader] = run.parts();

    const json provider =
        make_provider(app, {{"name", "Fake"}, {"base_url", fake.base_url()}, {"api_key", "sk-e2e-review"}});
    ASSERT_FALSE(provider.is_null());
    // One agent per model, each the only user of its model.
    const std::map<std::string, std::string> agent_of_model = {{"m-a", "0190f5b4-0000-7000-8000-00000000000a"},
                                                               {"m-b", "0190f5b4-0000-7000-8000-00000000000b"},
                                                               {"m-c", "0190f5b4-0000-7000-8000-00000000000c"},
                                                               {"m-r", "0190f5b4-0000-7000-8000-00000000000f"}};
    {
        std::map<std::string, std::string> model_ids;
        for (const auto& [model_key, agent] : agent_of_model) {
            const json model = make_model(app, provider, model_key);
            ASSERT_FALSE(model.is_null());
            model_ids[model_key] = model["id"];
        }
        auto conn = open_store(app);
        ASSERT_TRUE(conn);
        for (const auto& [model_key, agent] : agent_of_model) {
            ASSERT_TRUE(conn->execute(
                "INSERT INTO agents (id, name, role, default_model_id, is_orchestrator, max_parallelism, max_turns, "
                "enabled, created_at_ms, updated_at_ms) VALUES (?, ?, 'custom', ?, 0, 1, 4, 1, 1, 1)",
                {agent, "Agent " + model_key, model_ids[model_key]}));
        }
    }
    const json session = make_session(app, "Cross-validation");
    const std::string sid = session["id"];

    auto [bs, tasks] = call(app, "team_build_cross_validation",
                            {{"template",
                              {{"candidate_agent_ids",
                                {agent_of_model.at("m-a"), agent_of_model.at("m-b"), agent_of_model.at("m-c")}},
                               {"reviewer_agent_id", agent_of_model.at("m-r")},
                               {"task_description", "Name the capital of Norway."},
                               {"session_id", sid},
                               {"creator_thread_id", session["root_thread_id"]}}}});
    ASSERT_EQ(bs, 200) << tasks;
    ASSERT_EQ(tasks.size(), 4u);
    std::string reviewer;
    std::vector<std::string> candidates(3);
    for (const auto& t : tasks) {
        EXPECT_EQ(t["status"], "pending");
        if (t["title"] == "Cross-validate candidates") reviewer = t["id"];
        for (int i = 0; i < 3; ++i)
            if (t["title"] == "Candidate " + std::to_string(i + 1)) candidates[i] = t["id"];
    }
    ASSERT_FALSE(reviewer.empty());

    // Done when every candidate answered twice and stands completed again.
    auto settled = [&] {
        auto conn = open_store(app);
        if (!conn) return false;
        return count_query(*conn, "SELECT count(*) FROM agent_tasks WHERE status = 'completed'") == 4 &&
               count_query(*conn, "SELECT count(*) FROM agent_messages WHERE direction = 'from_subagent'") == 7;
    };
    ASSERT_TRUE(wait_until(settled, milliseconds(90000))) << app.output();

    auto conn = open_store(app);
    ASSERT_TRUE(conn);
    // The reviewer was run once, after the first answers, and told the merge's figures.
    const auto reviewer_sent = texts_query(
        *conn, "SELECT content_json AS v FROM agent_messages WHERE task_id = ? AND direction = 'to_subagent' "
               "ORDER BY created_at_ms, id",
        {reviewer});
    ASSERT_EQ(reviewer_sent.size(), 2u);
    const json merged = json::parse(reviewer_sent[0]);
    EXPECT_EQ(merged["event"], "cross_validation_merged");
    EXPECT_EQ(merged["result"]["support_count"], 2);
    EXPECT_EQ(merged["result"]["total_candidates"], 3);
    EXPECT_EQ(merged["result"]["merged_answer"], "Oslo");
    EXPECT_EQ(merged["result"]["disagreements"], json::array({candidates[2]}));
    const std::string prompt = json::parse(reviewer_sent[1])["text"];
    EXPECT_TRUE(prompt.starts_with("Compare candidates and select best answer\n\n"
                                   "[Dependency candidate outputs and deterministic cross-validation]\n"))
        << prompt;
    EXPECT_NE(prompt.find("\"answer\": \"OSLO  \""), std::string::npos) << prompt;
    EXPECT_NE(prompt.find("The deterministic pre-merge confidence is 0.667; support is 2/3 and disagreements are [\"" +
                          candidates[2] + "\"]."),
              std::string::npos)
        << prompt;
    std::map<std::string, int> calls_per_model;
    bool reviewer_got_contract = false;
    for (const auto& request : fake.chat_requests()) {
        const std::string model = request.value("model", "");
        ++calls_per_model[model];
        if (model == "m-r") reviewer_got_contract = request.dump().find("support is 2/3") != std::string::npos;
    }
    EXPECT_TRUE(reviewer_got_contract);
    EXPECT_EQ(calls_per_model, (std::map<std::string, int>{{"m-a", 2}, {"m-b", 2}, {"m-c", 2}, {"m-r", 1}}));

    // The verdict on the reviewer, the feedback on each candidate.
    const auto decisions = texts_query(
        *conn, "SELECT content_json AS v FROM agent_messages WHERE direction = 'review_decision' AND task_id = ?",
        {reviewer});
    ASSERT_EQ(decisions.size(), 1u);
    EXPECT_EQ(json::parse(decisions[0]),
              (json{{"confidence", nullptr},
                    {"dependencies", candidates},
                    {"event", "review_decision"},
                    {"feedback", "Reviewer requested another pass"},
                    {"status", "rework"}}));
    for (const auto& candidate : candidates) {
        const auto feedback = texts_query(
            *conn, "SELECT content_json AS v FROM agent_messages WHERE direction = 'review_feedback' AND task_id = ?",
            {candidate});
        const std::string expected =
            json{{"feedback", "Reviewer requested another pass"}, {"reviewer_task_id", reviewer}}.dump();
        EXPECT_EQ(feedback, std::vector<std::string>{expected}) << candidate;
        EXPECT_EQ(count_query(*conn,
                              "SELECT count(*) FROM agent_messages WHERE direction = 'from_subagent' AND task_id = ?",
                              {candidate}),
                  2);
    }
    EXPECT_EQ(count_query(*conn, "SELECT count(*) FROM agent_messages WHERE direction = 'review_feedback'"), 3);
    EXPECT_EQ(count_query(*conn, "SELECT count(*) FROM agent_tasks WHERE id = ? AND status = 'completed'", {reviewer}),
              1);

    // The verdict reached the interface as an agent message; the feedback rows did not.
    ASSERT_TRUE(wait_until([&] {
        for (const auto& e : reader.events()) {
            if (e.value("event", "") != "session-event") continue;
            const auto& p = e["payload"];
            if (p.value("session_id", "") == sid && p.value("type", "") == "agent_message" &&
                p.value("direction", "") == "review_decision")
                return true;
        }
        return false;
    }, milliseconds(90000)));
    for (const auto& e : reader.events()) {
        if (e.value("event", "") == "session-event") {
            EXPECT_NE(e["payload"].value("direction", ""), "review_feedback");
        }
    }
    // After the rework the snapshot shows every task completed again.
    auto [ss, snapshot] = call(app, "team_snapshot", json::object());
    ASSERT_EQ(ss, 200) << snapshot;
    ASSERT_EQ(snapshot.size(), 4u);
    for (const auto& t : snapshot) EXPECT_EQ(t["status"], "completed") << t["id"];
}

}  // namespace team_review_e2e
}  // namespace kestrune::desktop::send_e2e
