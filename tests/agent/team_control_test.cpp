// Acting on durable team tasks over a real store: every command against every status (memory,
// stored row, metadata, agent messages, the run in flight, then the same after a rebuild of the
// graph), refused input that leaves everything as it was, store failures that are reported, and
// the worker honouring what a command decided while the task's run was in flight.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <set>
#include <thread>

#include "agent/team/task_control.hpp"
#include "core/clock.hpp"
#include "db/repository/agent.hpp"
#include "support/eventually.hpp"
#include "team_fixture.hpp"

namespace kestrune::agent {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using team_test::BlockingExecutor;
using team_test::EventLog;
using test::eventually;

// Fixture that lets a test look at one task from each side a command can touch: the graph in
// memory through team, the stored row and its metadata, the agent messages, and a second graph
// built from the store. Commands go through locked(), while the reading helpers work on the store
// or on copies, so a snapshot taken before a command stays valid after it.
class TeamControlTest : public team_test::TeamStoreFixture {
protected:
    // The base SetUp has to run first because it opens the store and creates the team. The two
    // agents are real rows since the store enforces a foreign key on an assignee, so an invented
    // id would make the writes fail.
    void SetUp() override {
        TeamStoreFixture::SetUp();
        auto first = db::insert_agent(store.pool(), "First", domain::AgentRole::Coder, std::nullopt, std::nullopt);
        auto second = db::insert_agent(store.pool(), "Second", domain::AgentRole::Coder, std::nullopt, std::nullopt);
        ASSERT_TRUE(first && second);
        first_agent = first->id;
        second_agent = second->id;
    }

    // A task of `status` assigned to the first agent, carrying an earlier error, some usage and
    // times; a running one is claimed as the worker claims it and gives its run's token.
    std::optional<core::CancellationToken> seed(const std::string& id, AgentTaskStatus status) {
        // The error, the usage and both times are given values on purpose: a command that clears a
        // field can then be told apart from one that leaves it alone. The later checks rely on
        // these exact values, such as "earlier error" and 7 input tokens.
        auto t = task(id);
        t.assignee_agent_id = first_agent;
        t.error = "earlier error";
        t.usage.input_tokens = 7;
        t.started_at_ms = 3;
        t.completed_at_ms = 5;
        // Running is not written into the task directly. The task is added as queued, the status
        // task() gives it, and then claimed, so that a real run with a token exists. Other
        // statuses are set before the add and have no token.
        if (status != AgentTaskStatus::Running) t.status = status;
        // add() and claimed() each take the team's mutex themselves, so seed() is called outside
        // locked().
        add(t);
        if (status != AgentTaskStatus::Running) return std::nullopt;
        return claimed(id).second;
    }

    template <class F>
    auto locked(F&& f) {
        // The commands are run with the team's mutex held for their whole length. The plain auto
        // return type drops references, so the caller gets a value of its own and no reference
        // into state the mutex guards.
        std::lock_guard lock(team->mutex());
        return f(*team);
    }

    db::AgentTaskRow row(const std::string& id) {
        auto got = db::get_agent_task(store.pool(), id);
        EXPECT_TRUE(got && *got) << id;
        // A failed read or a missing row is recorded as a failure above, and an empty row is
        // returned so that the caller can go on without touching an empty optional.
        return got && *got ? **got : db::AgentTaskRow{};
    }
    json metadata(const std::string& id) { return json::parse(row(id).metadata_json.value_or("{}")); }
    // The content of each of the task's agent messages, each checked to come from the subagent
    // side with its keys sorted.
    std::vector<json> messages(const std::string& id) {
        auto listed = db::list_agent_messages(store.pool(), id);
        EXPECT_TRUE(listed);
        std::vector<json> out;
        for (const auto& m : listed.value_or(std::vector<db::AgentMessage>{})) {
            EXPECT_EQ(m.direction, "from_subagent");
            auto content = json::parse(m.content_json);
            // A nlohmann::json object keeps its keys in sorted order, so parsing and dumping again
            // gives the sorted, compact form. Equality with the stored text therefore checks the
            // key order as well as the spacing.
            EXPECT_EQ(m.content_json, content.dump());
            out.push_back(std::move(content));
        }
        return out;
    }
    // The task as a graph rebuilt from the store holds it.
    std::optional<AgentTask> rebuilt(const std::string& id) {
        // The second runtime shares the store but none of the first one's memory, so what it
        // returns can only come from what was written. The task is returned by value and outlives
        // this runtime.
        TeamRuntime fresh(store.shared_pool());
        EXPECT_TRUE(fresh.load_task_graph());
        return fresh.find_task(id);
    }

    std::string first_agent;
    std::string second_agent;
};

// Drops the review's value and keeps its error, so that reviews fit the same Status signature as
// the other commands in the tables below.
core::Status as_status(const core::Result<event::TaskReview>& review) {
    if (!review) return std::unexpected(review.error());
    return core::ok();
}

// Each command is tried on each status with a task of its own: seed it, take snapshots, run the
// command under the lock, then compare memory, the run, the row and a rebuilt graph with the
// expected Outcome. Refused commands and approvals leave the loop body early, because for them the
// snapshots themselves are the expected result.
TEST_F(TeamControlTest, EveryCommandOnEveryStatusInMemoryInTheStoreAndAfterARebuild) {
    // How the completion time in memory is judged: Kept compares it with the snapshot, Set wants a
    // time no earlier than the start of the command, and Cleared wants none.
    enum class Completion { Kept, Set, Cleared };
    // What one command should leave behind. When refused or task_unchanged is set, the fields on
    // status, errors, times and assignee are not read. The defaults describe a task put back to
    // queued with its run stopped and no message sent.
    struct Outcome {
        std::optional<std::string> refused;  // the command fails with this and changes nothing
        bool task_unchanged = false;         // the task stays as it was (a message may still come)
        AgentTaskStatus status = AgentTaskStatus::Queued;  // in memory, and after a rebuild
        // Kept apart from status because the two can differ: a paused task is stored as
        // "cancelled" and is told from a cancelled one by the paused flag in its metadata.
        std::string stored;
        bool paused_flag = false;
        std::optional<std::string> memory_error;
        // Separate from the error in memory, since cancel keeps "earlier error" in memory while
        // the row ends up with no error.
        std::optional<std::string> stored_error;
        Completion memory_completion = Completion::Kept;
        // Separate from the time in memory: pause leaves the old time 5 there but stamps the row,
        // and resume leaves the time in memory but clears it in the row.
        bool stored_completion = false;
        // Checked just for tasks seeded as running, since the others have no token. It covers both
        // the token being cancelled and the id leaving running_ids().
        bool stops_run = true;
        bool clears_start = false;
        bool clears_thread = false;
        std::string assignee;
        std::optional<json> message;
    };
    struct Command {
        const char* name;
        std::function<core::Status(TeamRuntime&, const std::string&)> run;
        // Receives the starting status because resume and takeover accept some statuses and refuse
        // others.
        std::function<Outcome(AgentTaskStatus)> expect;
    };
    // Cancelled is not among these, so a cancelled task can still be taken over and goes back to
    // queued.
    const std::set<AgentTaskStatus> ended{AgentTaskStatus::Completed, AgentTaskStatus::Failed,
                                          AgentTaskStatus::Skipped};
    const std::string a = first_agent;
    const std::string b = second_agent;
    const Command commands[] = {
        {"cancel", [](TeamRuntime& t, const std::string& id) { return cancel_team_task(t, id); },
         [&](AgentTaskStatus) {
             // Cancel is accepted from every status, ended ones included. The completion time in
             // memory moves from the seeded 5 to the time of the command, and the row gets a new
             // time too.
             return Outcome{.status = AgentTaskStatus::Cancelled, .stored = "cancelled",
                            .memory_error = "earlier error", .memory_completion = Completion::Set,
                            .stored_completion = true, .assignee = a};
         }},
        {"pause", [](TeamRuntime& t, const std::string& id) { return pause_team_task(t, id); },
         [&](AgentTaskStatus) {
             // The row says "cancelled" and the paused flag carries the difference, so a rebuilt
             // graph must read Paused again. Losing the flag would turn a paused task into a
             // cancelled one after a restart.
             return Outcome{.status = AgentTaskStatus::Paused, .stored = "cancelled", .paused_flag = true,
                            .memory_error = "paused by user", .stored_error = "paused by user",
                            .stored_completion = true, .assignee = a};
         }},
        {"resume", [](TeamRuntime& t, const std::string& id) { return resume_team_task(t, id); },
         [&](AgentTaskStatus from) {
             if (from != AgentTaskStatus::Paused && from != AgentTaskStatus::Cancelled)
                 return Outcome{.refused = "task is not paused or cancelled"};
             // The completion time keeps its default, Kept, so the task is queued in memory with
             // the seeded time 5 still on it, while the row has none.
             return Outcome{.status = AgentTaskStatus::Queued, .stored = "queued", .assignee = a};
         }},
        {"retry", [](TeamRuntime& t, const std::string& id) { return retry_team_task(t, id); },
         [&](AgentTaskStatus) {
             // Retry is the one accepted command here that requeues a task without stopping its
             // run: a running task becomes queued while its token stays uncancelled and its id
             // stays in running_ids(). The thread is kept, unlike after a takeover or a rework.
             return Outcome{.status = AgentTaskStatus::Queued, .stored = "queued",
                            .memory_completion = Completion::Cleared, .stops_run = false,
                            .clears_start = true, .assignee = a};
         }},
        {"takeover", [&](TeamRuntime& t, const std::string& id) { return takeover_team_task(t, id, b); },
         [&](AgentTaskStatus from) {
             if (ended.contains(from)) return Outcome{.refused = "terminal task cannot be taken over"};
             const std::string text = "taken over by agent " + b;
             // The handover text takes the place of the earlier error both in memory and in the
             // row. Start, completion and thread are cleared so that the new agent begins afresh.
             return Outcome{.status = AgentTaskStatus::Queued, .stored = "queued", .memory_error = text,
                            .stored_error = text, .memory_completion = Completion::Cleared,
                            .clears_start = true, .clears_thread = true, .assignee = b,
                            .message = json{{"agent_id", b}, {"event", "task_taken_over"}}};
         }},
        {"review-approved",
         [](TeamRuntime& t, const std::string& id) { return as_status(review_team_task(t, id, {.approved = true})); },
         [&](AgentTaskStatus) {
             // An approval leaves one message and nothing else: the task, its row and a run in
             // flight are the same as before, whatever the status.
             return Outcome{.task_unchanged = true, .message = json{{"approved", true}, {"event", "review_approved"}}};
         }},
        {"review-rework",
         [](TeamRuntime& t, const std::string& id) { return as_status(review_team_task(t, id, {.approved = false})); },
         [&](AgentTaskStatus) {
             // With neither feedback nor another agent given, the default text becomes both the
             // error and the message's feedback, and the message names the current assignee as the
             // alternative agent.
             return Outcome{.status = AgentTaskStatus::Queued, .stored = "queued",
                            .memory_error = "reviewer requested rework", .stored_error = "reviewer requested rework",
                            .memory_completion = Completion::Cleared, .clears_start = true, .clears_thread = true, .assignee = a,
                            .message = json{{"alternative_agent_id", a}, {"event", "review_rejected"},
                                            {"feedback", "reviewer requested rework"}}};
         }},
        {"review-rework-elsewhere",
         [&](TeamRuntime& t, const std::string& id) {
             return as_status(review_team_task(t, id, {.approved = false, .feedback = "", .alternative_agent_id = b}));
         },
         [&](AgentTaskStatus) {
             // Naming another agent moves the task to that agent. The feedback passed in is used
             // as it is for the error and the message, in place of the default text.
             return Outcome{.status = AgentTaskStatus::Queued, .stored = "queued", .memory_error = "",
                            .stored_error = "", .memory_completion = Completion::Cleared,
                            .clears_start = true, .clears_thread = true, .assignee = b,
                            .message = json{{"alternative_agent_id", b}, {"event", "review_rejected"},
                                            {"feedback", ""}}};
         }},
    };

    for (const auto& command : commands) {
        for (const auto from : db::kAgentTaskStatuses) {
            // The id joins command and status, so each pair has its own task and one store can
            // serve the whole table.
            const std::string id = std::string(command.name) + "-" + std::string(db::as_str(from));
            SCOPED_TRACE(id);
            auto token = seed(id, from);
            // A thread id is set here so that clearing it becomes visible. This comes before the
            // snapshots, which makes it part of the state a refused command must preserve.
            locked([&](TeamRuntime& t) {
                return t.update_task(id, [](AgentTask& held) { held.assignee_thread_id = "some-thread"; });
            });
            const auto held_before = team->find_task(id);
            const auto row_before = row(id);
            ASSERT_TRUE(held_before);
            const Outcome want = command.expect(from);
            // Read before the command runs, so a completion time of at least t0 must be newly
            // written. The seeded 5 could not pass for it.
            const int64_t t0 = core::now_ms();

            auto done = locked([&](TeamRuntime& t) { return command.run(t, id); });
            const auto held = team->find_task(id);
            ASSERT_TRUE(held);
            const auto stored = row(id);
            const auto running = team->running_ids();
            const bool still_runs = std::ranges::find(running, id) != running.end();

            // A refusal has to be complete: task and row equal their snapshots, no message is
            // stored, and a claimed run goes on with its token uncancelled.
            if (want.refused) {
                ASSERT_FALSE(done);
                EXPECT_EQ(done.error().full_text(), *want.refused);
                EXPECT_EQ(held, held_before);
                EXPECT_EQ(stored, row_before);
                EXPECT_TRUE(messages(id).empty());
                if (token) {
                    EXPECT_FALSE(token->is_cancelled());
                }
                EXPECT_EQ(still_runs, token.has_value());
                // This call ends each of the three ways through the loop body, also for tasks that
                // never had a run, so a claimed run is not carried into the next pairs.
                locked([&](TeamRuntime& t) { return t.take_run(id); });
                continue;
            }
            ASSERT_TRUE(done) << done.error().full_text();
            const auto msgs = messages(id);
            // Comparing the whole list proves that exactly the expected message was sent, or none.
            // It stands before the task_unchanged branch because an approval sends a message too.
            EXPECT_EQ(msgs, want.message ? std::vector<json>{*want.message} : std::vector<json>{});
            if (want.task_unchanged) {
                EXPECT_EQ(held, held_before);
                EXPECT_EQ(stored, row_before);
                if (token) {
                    EXPECT_FALSE(token->is_cancelled());
                }
                EXPECT_EQ(still_runs, token.has_value());
                locked([&](TeamRuntime& t) { return t.take_run(id); });
                continue;
            }

            // Memory.
            EXPECT_EQ(held->status, want.status);
            EXPECT_EQ(held->error, want.memory_error);
            EXPECT_EQ(held->assignee_agent_id, want.assignee);
            switch (want.memory_completion) {
                case Completion::Kept: EXPECT_EQ(held->completed_at_ms, held_before->completed_at_ms); break;
                case Completion::Set: EXPECT_GE(held->completed_at_ms.value_or(0), t0); break;
                case Completion::Cleared: EXPECT_EQ(held->completed_at_ms, std::nullopt); break;
            }
            // Compared with the snapshot and not with the seeded 3, so the check does not depend
            // on what claiming does to the start time.
            EXPECT_EQ(held->started_at_ms, want.clears_start ? std::nullopt : held_before->started_at_ms);
            EXPECT_EQ(held->assignee_thread_id,
                      want.clears_thread ? std::nullopt : held_before->assignee_thread_id);
            // The name is wrapped in a std::string because comparing two char pointers would
            // compare addresses and not text.
            EXPECT_EQ(held->usage.input_tokens, std::string(command.name) == "retry" ? 0u : 7u);

            // The run in flight.
            if (token) {
                EXPECT_EQ(token->is_cancelled(), want.stops_run);
                EXPECT_EQ(still_runs, !want.stops_run);
            }

            // The store.
            EXPECT_EQ(stored.status, want.stored);
            const json meta = metadata(id);
            // A task that is not paused must hold an explicit false, as a null would not equal
            // json(false).
            EXPECT_EQ(meta["paused"], json(want.paused_flag)) << meta.dump();
            EXPECT_EQ(agent_task_from_row(stored).error, want.stored_error) << meta.dump();
            EXPECT_EQ(stored.completed_at_ms.has_value(), want.stored_completion);
            if (want.stored_completion) {
                EXPECT_GE(*stored.completed_at_ms, t0);
            }
            EXPECT_EQ(stored.assignee_agent_id, std::optional<std::string>(want.assignee));
            EXPECT_EQ(meta["usage"]["input_tokens"], json(7)) << "the usage is reset in memory only";

            // A graph rebuilt from the store reads the same outcome.
            const auto again = rebuilt(id);
            ASSERT_TRUE(again);
            EXPECT_EQ(again->status, want.status);
            EXPECT_EQ(again->error, want.stored_error);
            EXPECT_EQ(again->assignee_agent_id, want.assignee);
            EXPECT_EQ(again->completed_at_ms, stored.completed_at_ms);
            EXPECT_EQ(again->usage.input_tokens, 7u);
            locked([&](TeamRuntime& t) { return t.take_run(id); });
        }
    }
}

// The cases run one after another against the same running task. That works because each must
// leave the task, its row, its messages and its run untouched, so the next one starts from the
// same state.
TEST_F(TeamControlTest, RefusedInputLeavesTheTaskItsRowsAndItsRunAsTheyWere) {
    const auto token = seed("busy", AgentTaskStatus::Running);
    ASSERT_TRUE(token);
    seed("done", AgentTaskStatus::Completed);
    struct Case {
        const char* name;
        std::function<core::Status(TeamRuntime&)> run;
        std::string error;  // the whole text, or the store's text it contains
    };
    const std::string fk = "FOREIGN KEY constraint failed";
    const Case cases[] = {
        {"takeover by nobody", [](TeamRuntime& t) { return takeover_team_task(t, "busy", ""); },
         "takeover agent id cannot be empty"},
        {"takeover by blanks", [](TeamRuntime& t) { return takeover_team_task(t, "busy", " \t\u3000\u2028"); },
         "takeover agent id cannot be empty"},
        {"the agent is checked before the task",
         [](TeamRuntime& t) { return takeover_team_task(t, "nowhere", " "); }, "takeover agent id cannot be empty"},
        {"takeover of an unknown task", [&](TeamRuntime& t) { return takeover_team_task(t, "nowhere", first_agent); },
         "task not found"},
        {"takeover of an ended task", [&](TeamRuntime& t) { return takeover_team_task(t, "done", second_agent); },
         "terminal task cannot be taken over"},
        {"takeover by an unknown agent", [](TeamRuntime& t) { return takeover_team_task(t, "busy", "no-such-agent"); },
         fk},
        {"resume of a running task", [](TeamRuntime& t) { return resume_team_task(t, "busy"); },
         "task is not paused or cancelled"},
        {"resume of an unknown task", [](TeamRuntime& t) { return resume_team_task(t, "nowhere"); }, "task not found"},
        {"review of an unknown task",
         [](TeamRuntime& t) { return as_status(review_team_task(t, "nowhere", {.approved = true})); },
         "task not found"},
        {"rework by an unknown agent",
         [](TeamRuntime& t) {
             // This refusal comes from the store's foreign key. Memory, messages and the token
             // must still look untouched, so the run may not be stopped nor the task changed
             // before the write has succeeded.
             return as_status(
                 review_team_task(t, "busy", {.approved = false, .feedback = "again", .alternative_agent_id = "nope"}));
         },
         fk},
        {"rework by an empty agent id",
         [](TeamRuntime& t) {
             return as_status(review_team_task(t, "busy", {.approved = false, .alternative_agent_id = ""}));
         },
         fk},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto held_before = team->find_task("busy");
        const auto row_before = row("busy");
        auto done = locked([&](TeamRuntime& t) { return c.run(t); });
        ASSERT_FALSE(done);
        // The store's text is looked for inside the error because other words may surround it. The
        // commands' own refusals must match in full.
        if (c.error == fk) {
            EXPECT_NE(done.error().full_text().find(fk), std::string::npos) << done.error().full_text();
        } else {
            EXPECT_EQ(done.error().full_text(), c.error);
        }
        EXPECT_EQ(team->find_task("busy"), held_before);
        EXPECT_EQ(row("busy"), row_before);
        EXPECT_TRUE(messages("busy").empty());
        EXPECT_FALSE(token->is_cancelled());
        EXPECT_EQ(team->running_ids(), std::vector<std::string>{"busy"});
        // A command on an unknown id must not create a task under that id.
        EXPECT_FALSE(team->contains_task("nowhere"));
    }
}

// These three accept an id they don't know, where resume, takeover and review answer "task not
// found". Callers cannot take their success as proof that the task exists.
TEST_F(TeamControlTest, UnknownIdsAreNoErrorForCancelPauseAndRetry) {
    seed("known", AgentTaskStatus::Queued);
    const auto row_before = row("known");
    // The loop over function pointers works because the three commands share one signature.
    // Takeover takes an agent and review a decision, so they could not join it.
    for (auto* op : {&cancel_team_task, &pause_team_task, &retry_team_task}) {
        auto done = locked([&](TeamRuntime& t) { return (*op)(t, "nowhere"); });
        EXPECT_TRUE(done) << done.error().full_text();
    }
    EXPECT_FALSE(team->contains_task("nowhere"));
    EXPECT_EQ(row("known"), row_before);
    EXPECT_FALSE(db::get_agent_task(store.pool(), "nowhere").value_or(std::nullopt));
}

// With the store closed, these four commands return an error and yet keep the new status in
// memory. A takeover or rework refused by the foreign key differs: it leaves memory as it was.
// After an error from one of these four, memory and row can disagree.
TEST_F(TeamControlTest, AFailedStoreWriteIsReportedAndTheChangeInMemoryStays) {
    struct Case {
        const char* name;
        std::function<core::Status(TeamRuntime&, const std::string&)> run;
        AgentTaskStatus from;
        AgentTaskStatus to;
    };
    const Case cases[] = {
        {"cancel", [](TeamRuntime& t, const std::string& id) { return cancel_team_task(t, id); },
         AgentTaskStatus::Queued, AgentTaskStatus::Cancelled},
        {"pause", [](TeamRuntime& t, const std::string& id) { return pause_team_task(t, id); },
         AgentTaskStatus::Queued, AgentTaskStatus::Paused},
        {"retry", [](TeamRuntime& t, const std::string& id) { return retry_team_task(t, id); },
         AgentTaskStatus::Failed, AgentTaskStatus::Queued},
        {"resume", [](TeamRuntime& t, const std::string& id) { return resume_team_task(t, id); },
         AgentTaskStatus::Paused, AgentTaskStatus::Queued},
    };
    // All tasks are seeded before the store is closed, because adding a task needs a working
    // store. The case's name doubles as its task id.
    for (const auto& c : cases) seed(c.name, c.from);
    store.close();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto done = locked([&](TeamRuntime& t) { return c.run(t, c.name); });
        ASSERT_FALSE(done);
        EXPECT_FALSE(done.error().full_text().empty());
        EXPECT_EQ(team->find_task(c.name)->status, c.to);
    }
}

// ---- with the worker

class TeamControlWorkerTest : public TeamControlTest {
protected:
    // The executor lives in the fixture, so it outlives the worker's runs whatever the test does.
    BlockingExecutor& start(bool honour_cancel = true) {
        // Built in place because the executor holds a mutex and can be neither copied nor moved.
        // The function handed to the worker points back at this object, so start() is meant to be
        // called once per test; a second emplace would destroy the executor under a live worker.
        exec_.emplace(honour_cancel);
        worker = std::make_unique<DurableTeamWorker>(team, exec_->executor(), log.sink());
        worker->start();
        return *exec_;
    }
    void TearDown() override {
        // The worker is stopped while the executor, the log and the team it uses still exist.
        // Tests that never call start() have no worker to stop.
        if (worker) worker->stop();
    }
    // A task missing from the graph gives the status of a default AgentTask, so no empty optional
    // is read.
    AgentTaskStatus held_status(const std::string& id) { return team->find_task(id).value_or(AgentTask{}).status; }

    // The log and the executor are declared before the worker. Members are destroyed in reverse
    // order, so the worker goes first and its callbacks never outlive what they point to.
    EventLog log;
    std::optional<BlockingExecutor> exec_;
    std::unique_ptr<DurableTeamWorker> worker;
};

TEST_F(TeamControlWorkerTest, APausedRunStaysPausedUntilResumedAndThenRunsAgain) {
    // The executor finishes its work even though its token was cancelled: the outcome it then
    // yields belongs to no one.
    seed("job", AgentTaskStatus::Queued);
    auto& exec = start(/*honour_cancel=*/false);
    // Waiting until the run is inside the executor makes sure that the pause meets a run in flight
    // and not a task still waiting to be claimed.
    ASSERT_TRUE(eventually([&] { return exec.running() == 1; }));
    ASSERT_TRUE(locked([](TeamRuntime& t) { return pause_team_task(t, "job"); }));
    // Released after the pause, the executor returns a normal result in spite of its cancelled
    // token. This is the late outcome the worker has to drop.
    exec.release("job");
    ASSERT_TRUE(eventually([&] { return exec.running() == 0; }));
    std::this_thread::sleep_for(600ms);  // a few idle passes
    EXPECT_EQ(held_status("job"), AgentTaskStatus::Paused);
    EXPECT_EQ(row("job").status, "cancelled");
    EXPECT_EQ(metadata("job")["paused"], json(true));
    // The dropped outcome must not show up as an event either, neither completed nor failed.
    EXPECT_EQ(log.kinds_of("job"), std::vector<std::string>{"started"});
    EXPECT_EQ(exec.started().size(), 1u);

    // The earlier release is still in force, since the executor never forgets one, so the second
    // run finishes without another release.
    ASSERT_TRUE(locked([](TeamRuntime& t) { return resume_team_task(t, "job"); }));
    ASSERT_TRUE(eventually([&] { return row("job").status == "completed"; }));
    EXPECT_EQ(exec.started().size(), 2u);
    // The row is stored before its event is reported.
    ASSERT_TRUE(eventually([&] { return log.kinds_of("job").size() == 3; }));
    EXPECT_EQ(log.kinds_of("job"), (std::vector<std::string>{"started", "started", "completed"}));
}

TEST_F(TeamControlWorkerTest, CancelAndReworkStopTheRunAndOnlyReworkRunsItAgain) {
    seed("dropped", AgentTaskStatus::Queued);
    seed("reworked", AgentTaskStatus::Queued);
    auto& exec = start();
    ASSERT_TRUE(eventually([&] { return exec.running() == 2; }));
    ASSERT_TRUE(locked([](TeamRuntime& t) { return cancel_team_task(t, "dropped"); }));
    ASSERT_TRUE(locked([&](TeamRuntime& t) {
        return as_status(review_team_task(t, "reworked", {.approved = false, .alternative_agent_id = second_agent}));
    }));
    // Both runs stop at their cancelled tokens; the rework is claimed again at the next pass.
    ASSERT_TRUE(eventually([&] { return exec.started().size() == 3; }));
    EXPECT_EQ(exec.started().back(), "reworked");
    // The copy was taken as the run began, so it shows that the new assignee reached the executor
    // and not just the row.
    EXPECT_EQ(exec.started_copies().back().assignee_agent_id, second_agent);
    // Released only now, so the first run could end through its cancelled token alone.
    exec.release("reworked");
    ASSERT_TRUE(eventually([&] { return row("reworked").status == "completed"; }));
    EXPECT_EQ(held_status("dropped"), AgentTaskStatus::Cancelled);
    EXPECT_EQ(row("dropped").status, "cancelled");
    // The cancelled run ended with an error from the executor, yet no failed event follows: the
    // user's decision has already settled the task.
    EXPECT_EQ(log.kinds_of("dropped"), std::vector<std::string>{"started"});
    // The row is stored before its event is reported.
    ASSERT_TRUE(eventually([&] { return log.kinds_of("reworked").size() == 3; }));
    EXPECT_EQ(log.kinds_of("reworked"), (std::vector<std::string>{"started", "started", "completed"}));
}

TEST_F(TeamControlWorkerTest, ATakenOverRunRunsAgainUnderItsNewAgent) {
    seed("handed", AgentTaskStatus::Queued);
    // The executor ignores the cancelled token so that the old run lasts beyond the takeover and
    // still delivers a result.
    auto& exec = start(/*honour_cancel=*/false);
    ASSERT_TRUE(eventually([&] { return exec.running() == 1; }));
    ASSERT_TRUE(locked([&](TeamRuntime& t) { return takeover_team_task(t, "handed", second_agent); }));
    // The old run yields its usage after the takeover: dropped, the task stays queued for the
    // new agent and runs again under it.
    protocol::TaskUsage usage;
    usage.output_tokens = 99;
    // The release stays in force for this id, so it ends the old run and also lets the new one
    // return at once, with the same usage.
    exec.release("handed", usage);
    ASSERT_TRUE(eventually([&] { return exec.started().size() == 2; }));
    const auto copies = exec.started_copies();
    EXPECT_EQ(copies[0].assignee_agent_id, first_agent);
    EXPECT_EQ(copies[1].assignee_agent_id, second_agent);
    ASSERT_TRUE(eventually([&] { return row("handed").status == "completed"; }));
    EXPECT_EQ(row("handed").assignee_agent_id, std::optional<std::string>(second_agent));
    // The row is stored before its event is reported.
    ASSERT_TRUE(eventually([&] { return log.kinds_of("handed").size() == 3; }));
    EXPECT_EQ(log.kinds_of("handed"), (std::vector<std::string>{"started", "started", "completed"}));
    // Two runs took place, but the one message is the takeover's own; neither run adds another.
    EXPECT_EQ(messages("handed").size(), 1u);
}

TEST_F(TeamControlWorkerTest, ARetriedFailedTaskRunsWithinOnePass) {
    seed("flaky", AgentTaskStatus::Failed);
    auto& exec = start();
    // Released before any run exists, so the executor will not block once the task starts. What
    // holds the task back until the retry is then its failed status alone.
    exec.release("flaky");
    // Gives the worker time to pick the task up by mistake; a failed task must not start on its
    // own.
    std::this_thread::sleep_for(400ms);
    EXPECT_TRUE(exec.started().empty());
    ASSERT_TRUE(locked([](TeamRuntime& t) { return retry_team_task(t, "flaky"); }));
    ASSERT_TRUE(eventually([&] { return row("flaky").status == "completed"; }, 2s));
    EXPECT_EQ(exec.started(), std::vector<std::string>{"flaky"});
    EXPECT_EQ(row("flaky").completed_at_ms.has_value(), true);
    // The seeded "earlier error" was cleared by the retry, and the successful run put no error in
    // its place.
    EXPECT_EQ(team->find_task("flaky")->error, std::nullopt);
}

}  // namespace
}  // namespace kestrune::agent
