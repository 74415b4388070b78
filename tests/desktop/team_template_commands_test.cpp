// The team template commands and the cross-validation merge command, through the real dispatcher
// over a real migrated store: the tasks a template makes (in the reply, the store and the task
// graph), every refusal in the order the checks run, a refused team leaving no task behind, and
// the merge of candidates sent by the interface.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/team/cross_validation.hpp"
#include "agent/team/team_runtime.hpp"
#include "command_fixture.hpp"
#include "core/record_impl.hpp"
#include "db/pool.hpp"
#include "db/repository/agent.hpp"
#include "db/repository/session.hpp"
#include "desktop/commands/team.hpp"
#include "desktop/record_args.hpp"

namespace kestrune::desktop {
namespace team_template_test {

using nlohmann::json;

// Searching backwards from position 0 lets `rfind` match only at the very start, so a prefix found
// later in the text does not count and the rest is never scanned.
bool starts_with(const std::string& text, const std::string& prefix) {
    return text.rfind(prefix, 0) == 0;
}

// Gives the tests one session and four agents in the store, plus builders for the template JSON
// that the two build commands take. Tests start from a valid template and spoil one part of it, so
// a refusal can be pinned to that part.
class TeamTemplateCommandsTest : public StoreCommandFixture {
protected:
    // The runtime is built on the store's own pool, so tasks made through the commands can be
    // counted with plain SQL. The ASSERT lines return from this function only; they stand before
    // the dereferences so that a failed insert is not read.
    void prepare() override {
        state.team = std::make_shared<agent::TeamRuntime>(store.shared_pool());
        register_team(dispatcher);
        auto created = db::create_session(store.pool(), db::NewSession{.title = "team"});
        ASSERT_TRUE(created);
        session = *created;
        for (const char* name : {"A", "B", "C", "R"}) {
            auto agent = db::insert_agent(store.pool(), name, domain::AgentRole::Coder, std::nullopt, std::nullopt);
            ASSERT_TRUE(agent);
            // Ids come from the insert, so tests look agents up by letter. Indexing the map with a
            // letter not inserted here would add an empty id instead of failing.
            agents[name] = agent->id;
        }
    }

    // The extra `ignored` key belongs to no template field; the builds that succeed with it show
    // that unknown keys are tolerated. The session must have a root thread, as the optional is
    // dereferenced unchecked.
    json cross_validation(std::vector<std::string> candidates, std::string reviewer, std::string task = "Capital?") {
        return {{"candidate_agent_ids", candidates},
                {"reviewer_agent_id", reviewer},
                {"task_description", task},
                {"session_id", session.id},
                {"creator_thread_id", *session.root_thread_id},
                {"ignored", 1}};
    }
    json planner_worker_reviewer(std::string planner, std::vector<std::string> workers, std::string reviewer,
                                 std::string task = "Build it") {
        return {{"planner_agent_id", planner},
                {"worker_agent_ids", workers},
                {"reviewer_agent_id", reviewer},
                {"task_description", task},
                {"session_id", session.id},
                {"creator_thread_id", *session.root_thread_id}};
    }
    // The reply's tasks by id.
    static std::map<std::string, json> by_id(const json& tasks) {
        std::map<std::string, json> out;
        for (const auto& t : tasks) out[t["id"]] = t;
        return out;
    }
    // Returns a reference into `tasks`, so the array must outlive the result; a temporary is fine
    // only within the same full expression. With duplicate titles the first one wins.
    static const json& with_title(const json& tasks, const std::string& title) {
        for (const auto& t : tasks)
            if (t["title"] == title) return t;
        // Static, so the reference returned on a miss stays valid after the call. Reading a key
        // from this null value throws in nlohmann::json, so a missing title ends the test soon
        // after the recorded failure.
        static const json none;
        ADD_FAILURE() << "no task titled " << title;
        return none;
    }
    // Counts rows of any status, so a task left behind in an unexpected state is still noticed.
    int64_t stored_tasks() { return count("SELECT COUNT(*) FROM agent_tasks"); }

    db::Session session;
    std::map<std::string, std::string> agents;
};

TEST_F(TeamTemplateCommandsTest, DeclaredAsTheCommandTableSays) {
    expect_declared_as_command_table(
        {"team_build_cross_validation", "team_build_planner_worker_reviewer", "team_merge_cross_validation"});
}

TEST_F(TeamTemplateCommandsTest, CrossValidationMakesACandidatePerAgentAndAReviewerOfAll) {
    const json tasks = ok_value("team_build_cross_validation",
                                {{"template", cross_validation({agents["A"], agents["B"], agents["C"]}, agents["R"])}});
    ASSERT_EQ(tasks.size(), 4u);
    std::vector<std::string> candidate_ids;
    for (int i = 0; i < 3; ++i) {
        const json& c = with_title(tasks, "Candidate " + std::to_string(i + 1));
        // Titles count from 1 but ids from 0: the task titled "Candidate 1" has an id starting
        // with "task-candidate-0-". The rest of the id is generated, so only the prefix is
        // compared.
        EXPECT_TRUE(starts_with(c["id"], "task-candidate-" + std::to_string(i) + "-")) << c;
        EXPECT_EQ(c["description"], "Capital?");
        // Indexing the literal picks the letter for this position, so i = 1 gives "B". This ties
        // the order of the agents in the template to the numbering of the tasks.
        EXPECT_EQ(c["assignee_agent_id"], agents[std::string(1, "ABC"[i])]);
        EXPECT_EQ(c["priority"], 0);
        EXPECT_EQ(c["dependencies"], json::array());
        candidate_ids.push_back(c["id"]);
    }
    const json& reviewer = with_title(tasks, "Cross-validate candidates");
    EXPECT_TRUE(starts_with(reviewer["id"], "task-crossval-review-")) << reviewer;
    EXPECT_EQ(reviewer["description"], "Compare candidates and select best answer");
    EXPECT_EQ(reviewer["assignee_agent_id"], agents["R"]);
    EXPECT_EQ(reviewer["priority"], 1);
    // Compared as an ordered array: the reviewer must list its candidates in the template's order,
    // not merely the same set.
    EXPECT_EQ(reviewer["dependencies"], json(candidate_ids));
    for (const auto& t : tasks) {
        EXPECT_EQ(t["status"], "pending");
        EXPECT_EQ(t["session_id"], session.id);
        EXPECT_EQ(t["creator_thread_id"], *session.root_thread_id);
        EXPECT_EQ(t["required_capability"], "text.generate");
        // The whole team shares a single creation time, so that time cannot be used to order its
        // tasks.
        EXPECT_EQ(t["created_at_ms"], tasks[0]["created_at_ms"]);
        // Unset limits are sent as explicit nulls. An empty budget object would not compare equal.
        EXPECT_EQ(t["budget"], (json{{"max_tokens", nullptr}, {"max_cost_micros", nullptr}, {"timeout_ms", nullptr}}));
        // `t` is const, and the const subscript has no defined result for a key that is not there.
        // The reply therefore has to carry these keys with null values rather than omit them.
        for (const char* absent : {"pool_id", "assignee_thread_id", "result_item_id", "error", "started_at_ms",
                                   "completed_at_ms"})
            EXPECT_TRUE(t[absent].is_null()) << absent;
        EXPECT_EQ(t["usage"]["input_tokens"], 0);
        EXPECT_TRUE(t["usage"]["model_key"].is_null());
    }

    // Stored queued, with the reviewer's dependencies; the graph orders the candidates first.
    EXPECT_EQ(count("SELECT COUNT(*) FROM agent_tasks WHERE status = 'queued'"), 4);
    EXPECT_EQ(count("SELECT COUNT(*) FROM agent_task_dependencies WHERE task_id = '" +
                    reviewer["id"].get<std::string>() + "'"),
              3);
    const json order = ok_value("team_dag_topological_sort");
    ASSERT_EQ(order.size(), 4u);
    // Candidates do not depend on one another, so only the reviewer's place at the end is fixed;
    // their order among themselves is left unchecked.
    EXPECT_EQ(order[3], reviewer["id"]);
    const json snapshot = ok_value("team_snapshot");
    ASSERT_EQ(snapshot.size(), 4u);
    for (const auto& t : snapshot) EXPECT_EQ(t["status"], "queued");
}

// The dependencies form a chain of three stages: planner, then workers, then reviewer, with
// priorities 0, 1 and 2. The reviewer depends on the workers only and reaches the planner through
// them.
TEST_F(TeamTemplateCommandsTest, PlannerWorkersAndAReviewerOfTheWorkers) {
    const json tasks = ok_value("team_build_planner_worker_reviewer",
                                {{"template", planner_worker_reviewer(agents["A"], {agents["B"], agents["C"]},
                                                                      agents["R"])}});
    ASSERT_EQ(tasks.size(), 4u);
    const json& planner = with_title(tasks, "Plan task");
    EXPECT_TRUE(starts_with(planner["id"], "task-planner-"));
    EXPECT_EQ(planner["description"], "Build it");
    EXPECT_EQ(planner["priority"], 0);
    EXPECT_EQ(planner["dependencies"], json::array());
    std::vector<std::string> workers;
    for (int j = 0; j < 2; ++j) {
        const json& w = with_title(tasks, "Execute subtask " + std::to_string(j + 1));
        EXPECT_TRUE(starts_with(w["id"], "task-worker-" + std::to_string(j) + "-")) << w;
        EXPECT_EQ(w["description"], "Build it");
        EXPECT_EQ(w["assignee_agent_id"], agents[j == 0 ? "B" : "C"]);
        EXPECT_EQ(w["priority"], 1);
        EXPECT_EQ(w["dependencies"], json::array({planner["id"]}));
        workers.push_back(w["id"]);
    }
    const json& reviewer = with_title(tasks, "Review results");
    EXPECT_TRUE(starts_with(reviewer["id"], "task-reviewer-"));
    EXPECT_EQ(reviewer["description"], "Review and synthesize worker outputs");
    EXPECT_EQ(reviewer["priority"], 2);
    auto deps = reviewer["dependencies"].get<std::vector<std::string>>();
    // Both lists are sorted before comparing, so this checks which workers the reviewer waits for
    // and not the order in which they are listed.
    std::ranges::sort(deps);
    std::ranges::sort(workers);
    EXPECT_EQ(deps, workers);
    const json order = ok_value("team_dag_topological_sort");
    ASSERT_EQ(order.size(), 4u);
    // Four tasks give positions 0 to 3. The planner must be first and the reviewer last, while the
    // two workers may take the middle places in either order.
    EXPECT_EQ(order[0], planner["id"]);
    EXPECT_EQ(order[3], reviewer["id"]);
    EXPECT_EQ(stored_tasks(), 4);
}

// An empty candidate or worker list is accepted, not refused. Without workers the reviewer has no
// dependencies at all: it is not tied to the planner instead.
TEST_F(TeamTemplateCommandsTest, EmptyTeamsLeaveTheReviewerWithoutDependencies) {
    const json cross = ok_value("team_build_cross_validation", {{"template", cross_validation({}, agents["R"])}});
    ASSERT_EQ(cross.size(), 1u);
    EXPECT_EQ(cross[0]["title"], "Cross-validate candidates");
    EXPECT_EQ(cross[0]["dependencies"], json::array());
    const json pwr =
        ok_value("team_build_planner_worker_reviewer", {{"template", planner_worker_reviewer(agents["A"], {}, agents["R"])}});
    ASSERT_EQ(pwr.size(), 2u);
    EXPECT_EQ(with_title(pwr, "Review results")["dependencies"], json::array());
    // Both teams went into the same store: one reviewer from the first, a planner and a reviewer
    // from the second.
    EXPECT_EQ(stored_tasks(), 3);
}

TEST_F(TeamTemplateCommandsTest, RefusalsComeInTheOrderOfTheChecksAndStoreNothing) {
    const std::string a = agents["A"], r = agents["R"];
    // Builds a fresh valid template with two candidates for each call and applies one change to
    // it, so cases cannot affect one another.
    auto cv = [&](auto change) {
        json t = cross_validation({a, agents["B"]}, r);
        change(t);
        return json{{"template", t}};
    };
    const std::string session_text = "session_id is required for a durable team task";
    const std::string creator_text = "creator_thread_id is required for a durable team task";
    struct Case {
        const char* name;
        const char* command;
        json args;
        std::string prefix;  // the whole error when `suffix` is empty
        // Task errors name a generated id, so only the text on either side of it can be fixed, as
        // in "task task-candidate-0-", then the generated part, then " description must not be
        // empty".
        std::string suffix;
    };
    // Only a missing `template` key fails while the arguments are decoded. A null, an array or a
    // string gets further and is refused like a template without a session id. Next come the
    // session, the creator thread, the shape of the remaining fields, and last the tasks
    // themselves.
    const Case cases[] = {
        {"template missing", "team_build_cross_validation", json::object(),
         "invalid args `template` for command `team_build_cross_validation`: command team_build_cross_validation "
         "missing required key template", ""},
        {"template null", "team_build_cross_validation", {{"template", nullptr}}, session_text, ""},
        {"template an array", "team_build_cross_validation", {{"template", json::array()}}, session_text, ""},
        {"template a string", "team_build_planner_worker_reviewer", {{"template", "x"}}, session_text, ""},
        {"session a number", "team_build_cross_validation", cv([](json& t) { t["session_id"] = 5; }), session_text, ""},
        {"session blank", "team_build_cross_validation", cv([](json& t) { t["session_id"] = " \t "; }), session_text,
         ""},
        {"session null", "team_build_cross_validation", cv([](json& t) { t["session_id"] = nullptr; }), session_text,
         ""},
        {"both ids missing", "team_build_cross_validation",
         cv([](json& t) {
             // With both ids gone the session text is expected, which proves that the session is
             // checked before the creator thread.
             t.erase("session_id");
             t.erase("creator_thread_id");
         }),
         session_text, ""},
        {"creator missing", "team_build_cross_validation", cv([](json& t) { t.erase("creator_thread_id"); }),
         creator_text, ""},
        {"creator blank", "team_build_planner_worker_reviewer",
         {{"template", [&] {
               // The lambda is called on the spot because the template needs an edit before it can
               // stand inside the initializer.
               json t = planner_worker_reviewer(a, {}, r);
               t["creator_thread_id"] = "";
               return t;
           }()}},
         creator_text, ""},
        {"reviewer missing", "team_build_cross_validation", cv([](json& t) { t.erase("reviewer_agent_id"); }),
         "missing field `reviewer_agent_id`", ""},
        {"candidates not a list", "team_build_cross_validation",
         cv([](json& t) { t["candidate_agent_ids"] = "A"; }),
         "invalid type: string \"A\", expected a sequence", ""},
        {"blank description names the first candidate", "team_build_cross_validation",
         cv([](json& t) { t["task_description"] = "  "; }), "task task-candidate-0-", " description must not be empty"},
        {"blank description names the planner", "team_build_planner_worker_reviewer",
         {{"template", planner_worker_reviewer(a, {a}, r, "\n")}}, "task task-planner-",
         " description must not be empty"},
        {"blank reviewer", "team_build_cross_validation", cv([](json& t) { t["reviewer_agent_id"] = " "; }),
         "task task-crossval-review-", " assignee_agent_id must not be empty"},
        {"blank worker", "team_build_planner_worker_reviewer", {{"template", planner_worker_reviewer(a, {""}, r)}},
         "task task-worker-0-", " assignee_agent_id must not be empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string error = error_of(c.command, c.args);
        if (c.suffix.empty()) {
            EXPECT_EQ(error, c.prefix);
        } else {
            EXPECT_TRUE(starts_with(error, c.prefix)) << error;
            EXPECT_TRUE(error.size() > c.suffix.size() && error.ends_with(c.suffix)) << error;
        }
    }
    // Checked once after the loop: the cases share one store, so a row left by any of them would
    // show here.
    EXPECT_EQ(stored_tasks(), 0);
    EXPECT_EQ(ok_value("team_snapshot"), json::array());
}

TEST_F(TeamTemplateCommandsTest, ATeamTheStoreRefusesHalfWayLeavesNoTask) {
    // Has the form of an id but belongs to no inserted row. It stands in for an agent in two cases
    // and for the creator thread in another, and being non-blank it passes the checks on the
    // template.
    const std::string missing_agent = "0190f5b4-0000-7000-8000-000000000001";
    struct Case {
        const char* name;
        const char* command;
        json template_value;
    };
    json padded = cross_validation({agents["A"]}, agents["R"]);
    padded["session_id"] = " " + session.id + " ";  // passes the checks as written; no such session
    json no_thread = cross_validation({agents["A"]}, agents["R"]);
    no_thread["creator_thread_id"] = missing_agent;
    // In the first two cases the unknown agent comes after valid members of the team, so a build
    // that stored tasks without undoing them would leave some behind.
    const Case cases[] = {
        {"the reviewer's agent is missing", "team_build_cross_validation",
         cross_validation({agents["A"], agents["B"], agents["C"]}, missing_agent)},
        {"a worker's agent is missing", "team_build_planner_worker_reviewer",
         planner_worker_reviewer(agents["A"], {agents["B"], missing_agent}, agents["R"])},
        {"the session is missing", "team_build_cross_validation", padded},
        {"the creator thread is missing", "team_build_cross_validation", no_thread},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string error = error_of(c.command, {{"template", c.template_value}});
        EXPECT_NE(error.find("This refers to something that no longer exists"), std::string::npos) << error;
        // Checked inside the loop so that leftovers are blamed on the right case. Tasks and
        // dependency rows are counted separately, and the snapshot and the sort must be empty too.
        EXPECT_EQ(stored_tasks(), 0);
        EXPECT_EQ(count("SELECT COUNT(*) FROM agent_task_dependencies"), 0);
        EXPECT_EQ(ok_value("team_snapshot"), json::array());
        EXPECT_EQ(ok_value("team_dag_topological_sort"), json::array());
    }
    // The runtime still takes a whole team afterwards.
    EXPECT_EQ(ok_value("team_build_cross_validation", {{"template", cross_validation({agents["A"]}, agents["R"])}})
                  .size(),
              2u);
    EXPECT_EQ(stored_tasks(), 2);
}

TEST_F(TeamTemplateCommandsTest, MergeCommandGroupsTheCandidatesSent) {
    const json reply = ok_value("team_merge_cross_validation",
                                {{"candidates", json::array({{{"candidate_id", "a"}, {"answer", "Paris"}},
                                                             {{"candidate_id", "b"}, {"answer", " paris "}},
                                                             {{"candidate_id", "c"}, {"answer", "London"}}})}});
    // "Paris" and " paris " count as one answer, since case and outer spaces are ignored, and the
    // merged answer keeps the first candidate's spelling. Support is 2 of 3; the long confidence
    // is 2/3 held as a 32-bit float and widened to double, so writing 0.6667 or a double 2.0/3.0
    // here would not compare equal.
    EXPECT_EQ(reply, json::parse(R"({"selected_candidate_id":"a","merged_answer":"Paris","support_count":2,
        "total_candidates":3,"confidence":0.6666666865348816,"disagreements":["c"]})"));
    // No candidates is a valid merge: the selected id is null and the confidence is 0.0, not the
    // result of dividing by zero.
    EXPECT_EQ(ok_value("team_merge_cross_validation", {{"candidates", json::array()}}),
              json::parse(R"({"selected_candidate_id":null,"merged_answer":"","support_count":0,
                  "total_candidates":0,"confidence":0.0,"disagreements":[]})"));

    // A candidate without an answer refuses the whole merge with the bridge's text.
    const std::vector<ArgSpec> as_record{
        record_list_arg<agent::CandidateEvidence>("candidates", "CandidateEvidence")};
    const json bad = {{"candidates", json::array({{{"candidate_id", "a"}, {"answer", "x"}}, {{"candidate_id", "b"}}})}};
    // Decodes the same bad input directly with a record list spec, so the command's error can be
    // compared with what the argument decoder itself says. The literal text is checked as well,
    // since the first comparison alone would still pass if both changed together.
    auto decoded = Args::decode_value("team_merge_cross_validation", as_record, bad);
    ASSERT_FALSE(decoded);
    const std::string error = error_of("team_merge_cross_validation", bad);
    EXPECT_EQ(error, decoded.error().full_text());
    EXPECT_EQ(error, "invalid args `candidates` for command `team_merge_cross_validation`: missing field `answer`");
}

}  // namespace team_template_test
}  // namespace kestrune::desktop
