/*
 * Tests the storage of agent tasks and their messages on a real store: inserting, claiming,
 * finishing, requeueing, listing and reading back. A task normally goes in as queued, a claim
 * moves it to running once its dependencies are completed, and finishing or requeueing moves it on
 * from there. The fixture gives each test one session and its root thread, and tests shift the
 * shared clock between steps so that the time stamps tell which call wrote a row. Some states are
 * set by direct SQL, to reach them without the calls under test. Many tests also check that a
 * refused or failed call leaves the rows as they were.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <latch>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "conversation_seed.hpp"
#include "core/json.hpp"
#include "core/record_impl.hpp"
#include "db/repository/agent.hpp"
#include "db/repository/task.hpp"

namespace {

using namespace kestrune::test::conversation;

// Adds one session and its root thread to the conversation fixture, because a task row refers to
// both. The helpers build a task in memory, insert it and read it back, which keeps the tests down
// to the fields they are about.
class TaskStoreTest : public ConversationStoreTest {
protected:
    void SetUp() override {
        // Has to run first, since make_session writes to the store that the base class prepares.
        ConversationStoreTest::SetUp();
        session_ = make_session();
        thread_ = session_.root_thread_id.value_or("");
    }

    // Only builds the record; nothing is stored until add is called. The time is taken from the
    // clock at this moment, so a test that wants a later time stamp has to advance the clock
    // before calling this. Fields not set here keep the defaults of the record, among them the
    // status, which the insert test reads back as queued.
    db::NewAgentTask new_task(const std::string& id, std::vector<std::string> deps = {}) {
        db::NewAgentTask t;
        t.id = id;
        t.session_id = session_.id;
        t.creator_thread_id = thread_;
        t.title = "title of " + id;
        t.dependencies = std::move(deps);
        t.time_ms = clock_.now_ms();
        return t;
    }

    // A failing ASSERT leaves only this helper, not the test that called it, so later steps still
    // run after a failed insert.
    void add(const db::NewAgentTask& t) {
        auto st = db::insert_agent_task(pool(), t);
        ASSERT_TRUE(st.has_value()) << st.error().full_text();
    }

    // Tells a failed query from a missing row, since the store returns an optional inside a
    // result. Either way the test is marked as failed and an empty row is returned, so the caller
    // can go on comparing without dereferencing nothing.
    db::AgentTaskRow task(const std::string& id) {
        auto t = db::get_agent_task(pool(), id);
        EXPECT_TRUE(t.has_value()) << t.error().full_text();
        if (!t || !*t) {
            ADD_FAILURE() << "task " << id << " missing";
            return {};
        }
        return **t;
    }

    // Writes the column directly and skips the rules of claim and finish, so a test can put a task
    // into any status the table allows. The time stamps and the metadata are not part of the
    // update.
    void set_status(const std::string& id, const std::string& status) {
        exec_sql(pool(), "UPDATE agent_tasks SET status = ? WHERE id = ?", {status, id});
    }

    db::Session session_;
    std::string thread_;
};

TEST_F(TaskStoreTest, PrefixListingFindsExactlyTheTasksStartingWithThePrefix) {
    // A prefix ending in byte 0xff is the awkward case for a search by range, because that byte
    // cannot be raised to get the upper end. The prefix "\xff" alone has no upper end at all. Both
    // have to find exactly their own tasks.
    const std::string high = "p\xff";
    // The neighbours are chosen to sit just outside the prefix "plan-1-": "plan-1" is one
    // character short, "plan-10-a" differs in the last one, and "plan-1." comes directly after the
    // range, since the full stop is byte 0x2e and the hyphen 0x2d.
    for (const std::string& id : std::vector<std::string>{"plan-1-a", "plan-1-b", "plan-1", "plan-10-a", "plan-1.", "plan-2-a", "plan-1-",
                                 high + "x", high, "\xff\xff"}) {
        auto t = new_task(id);
        t.priority = id == "plan-1-b" ? -1 : 0;
        add(t);
    }
    auto ids_of = [&](std::string_view prefix) {
        auto listed = db::list_agent_tasks_with_prefix(pool(), prefix);
        EXPECT_TRUE(listed.has_value()) << listed.error().full_text();
        std::set<std::string> out;
        if (listed) {
            for (const auto& row : *listed) out.insert(row.id);
        }
        return out;
    };
    // A task whose id equals the prefix counts as a match, which is why "plan-1-" itself is in the
    // set.
    EXPECT_EQ(ids_of("plan-1-"), (std::set<std::string>{"plan-1-a", "plan-1-b", "plan-1-"}));
    EXPECT_EQ(ids_of("plan-3-"), std::set<std::string>{});
    EXPECT_EQ(ids_of(high), (std::set<std::string>{high, high + "x"}));
    EXPECT_EQ(ids_of("\xff"), std::set<std::string>{"\xff\xff"});
    // The empty prefix matches every id, so all ten tasks come back.
    EXPECT_EQ(ids_of("").size(), 10u);
    // By priority, then age, as every task list.
    auto listed = db::list_agent_tasks_with_prefix(pool(), "plan-1-");
    ASSERT_TRUE(listed && !listed->empty());
    // The set used above hides the order, so it is checked separately. Priority -1 comes before 0,
    // although "plan-1-b" was inserted after "plan-1-a".
    EXPECT_EQ(listed->front().id, "plan-1-b");
}

TEST_F(TaskStoreTest, InsertStoresDependenciesAndReadsThemSorted) {
    // The two dependencies go in first because a dependency must name an existing task. They are
    // inserted and listed as b, a, so the sorted a, b in the result cannot come from either order.
    add(new_task("task-b"));
    add(new_task("task-a"));
    auto c = new_task("task-c", {"task-b", "task-a"});
    c.description = "do it";
    c.required_capability = "vision.input";
    c.priority = 3;
    c.metadata_json = R"({"pool_id":null})";
    add(c);

    auto row = task("task-c");
    EXPECT_EQ(row.dependencies, (std::vector<std::string>{"task-a", "task-b"}));
    EXPECT_EQ(row.status, "queued");
    EXPECT_EQ(row.priority, 3);
    EXPECT_EQ(row.description, std::optional<std::string>("do it"));
    EXPECT_EQ(row.required_capability, std::optional<std::string>("vision.input"));
    EXPECT_EQ(row.metadata_json, c.metadata_json);
    EXPECT_EQ(row.created_at_ms, c.time_ms);
    EXPECT_EQ(row.updated_at_ms, c.time_ms);
    EXPECT_FALSE(row.started_at_ms.has_value());
    EXPECT_FALSE(row.completed_at_ms.has_value());
    EXPECT_FALSE(row.assignee_thread_id.has_value());
}

// A second insert with a known id works as an update of the content. Title, priority, metadata and
// dependencies follow the new record, while status, assignee, result and creation time stay as
// stored, so planning a task again does not wipe out what has already happened to it.
TEST_F(TaskStoreTest, ReinsertUpdatesContentKeepsStateAndReplacesDependencies) {
    auto agent =
        db::insert_agent(pool(), "Coder", kestrune::domain::AgentRole::Coder, std::nullopt, std::nullopt, env_);
    ASSERT_TRUE(agent.has_value());
    add(new_task("dep"));
    auto first = new_task("task-1", {"dep"});
    first.assignee_agent_id = agent->id;
    first.result_item_id = "item-1";
    add(first);
    ASSERT_TRUE(db::claim_agent_task(pool(), "dep", env_).has_value());
    set_status("task-1", "failed");

    // Separates the two time stamps by one second; otherwise the checks could not tell a kept
    // creation time from a rewritten one.
    clock_.advance(std::chrono::milliseconds(1000));
    auto again = new_task("task-1");
    again.title = "renamed";
    again.priority = 9;
    // The record says queued and has neither agent nor result, while the row is failed and has
    // both. Each field therefore shows which side wins.
    again.status = "queued";
    again.assignee_agent_id = std::nullopt;
    again.result_item_id = std::nullopt;
    again.metadata_json = R"({"paused":true})";
    add(again);

    auto row = task("task-1");
    EXPECT_EQ(row.title, "renamed");
    EXPECT_EQ(row.priority, 9);
    EXPECT_EQ(row.metadata_json, again.metadata_json);
    EXPECT_EQ(row.updated_at_ms, again.time_ms);
    EXPECT_EQ(row.status, "failed");
    EXPECT_EQ(row.assignee_agent_id, std::optional<std::string>(agent->id));
    EXPECT_EQ(row.result_item_id, std::optional<std::string>("item-1"));
    EXPECT_EQ(row.created_at_ms, first.time_ms);
    // The new record lists no dependencies, so the old one on "dep" has to be gone: the list is
    // replaced, not merged.
    EXPECT_TRUE(row.dependencies.empty());
}

TEST_F(TaskStoreTest, FailedInsertChangesNothing) {
    add(new_task("a"));
    // Two tasks and one dependency are the state that must survive all the cases. The title and
    // the metadata of "t" serve as markers for an update that was only partly undone.
    auto existing = new_task("t", {"a"});
    existing.metadata_json = R"({"x":1})";
    add(existing);

    struct Case {
        std::string name;
        db::NewAgentTask input;
        std::string expected;  // part of the store's message
    };
    // The task itself and its first dependency are valid and only the second one fails. The counts
    // stay at 2 and 1 only if the whole insert is undone, not just the failing statement.
    auto missing_dep_new = new_task("fresh", {"a", "nowhere"});
    // The same failure on an existing task: the changed title and metadata must be gone again
    // after the dependency is refused.
    auto missing_dep_existing = new_task("t", {"nowhere"});
    missing_dep_existing.title = "changed";
    missing_dep_existing.metadata_json = R"({"x":2})";
    auto twice = new_task("t", {"a", "a"});
    twice.title = "changed";
    auto paused = new_task("fresh");
    paused.status = "paused";
    auto no_session = new_task("fresh");
    no_session.session_id = "01890a5d-ac96-774b-bcce-b302099a8057";
    const std::vector<Case> cases = {
        {"dependency naming no task (new task)", missing_dep_new, "FOREIGN KEY"},
        {"dependency naming no task (existing task)", missing_dep_existing, "FOREIGN KEY"},
        {"dependency listed twice", twice, "UNIQUE"},
        {"status outside the list", paused, "CHECK"},
        {"unknown session", no_session, "FOREIGN KEY"},
    };
    // The full state is checked after each case, so a leftover is reported under the case that
    // caused it and not under a later one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto st = db::insert_agent_task(pool(), c.input);
        ASSERT_FALSE(st.has_value());
        EXPECT_NE(st.error().message().find(c.expected), std::string::npos) << st.error().message();
        EXPECT_EQ(count_rows(pool(), "SELECT COUNT(*) FROM agent_tasks"), 2);
        EXPECT_EQ(count_rows(pool(), "SELECT COUNT(*) FROM agent_task_dependencies"), 1);
        auto row = task("t");
        EXPECT_EQ(row.title, "title of t");
        EXPECT_EQ(row.metadata_json, std::optional<std::string>(R"({"x":1})"));
        EXPECT_EQ(row.dependencies, (std::vector<std::string>{"a"}));
    }
}

// Only a completed dependency opens the way. One that failed or was cancelled keeps the waiting
// task in the queue, and the claim then answers false without an error.
TEST_F(TaskStoreTest, ClaimIsGatedByDependencies) {
    struct Case {
        std::string dep_status;
        bool claimable;
    };
    const std::vector<Case> cases = {
        {"queued", false}, {"running", false}, {"failed", false}, {"cancelled", false}, {"completed", true},
    };
    // Gives each case its own pair of tasks, so the status set in one case cannot affect the next.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dep_status);
        const std::string dep = "dep-" + std::to_string(n), t = "task-" + std::to_string(n);
        ++n;
        add(new_task(dep));
        add(new_task(t, {dep}));
        set_status(dep, c.dep_status);
        // Moves the clock after the insert, so a start time equal to the present reading can only
        // have been set by the claim.
        clock_.advance(std::chrono::milliseconds(5));
        auto claimed = db::claim_agent_task(pool(), t, env_);
        ASSERT_TRUE(claimed.has_value()) << claimed.error().full_text();
        EXPECT_EQ(*claimed, c.claimable);
        auto row = task(t);
        EXPECT_EQ(row.status, c.claimable ? "running" : "queued");
        EXPECT_EQ(row.started_at_ms.has_value(), c.claimable);
        if (c.claimable) {
            EXPECT_EQ(row.started_at_ms, std::optional<int64_t>(clock_.now_ms()));
        }
    }
    // A dependency that becomes completed makes the waiting task claimable.
    set_status("dep-2", "completed");
    // Pair 2 belongs to the "failed" case, counted from 0, so the claim of task-2 was refused in
    // the loop and now succeeds without any change to the task itself.
    auto later = db::claim_agent_task(pool(), "task-2", env_);
    ASSERT_TRUE(later.has_value());
    EXPECT_TRUE(*later);
}

TEST_F(TaskStoreTest, ClaimRefusesTasksThatAreNotQueued) {
    add(new_task("t"));
    auto first = db::claim_agent_task(pool(), "t", env_);
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(*first);
    // Each status is set directly because the first claim has already used up the queued state. A
    // refusal is a plain false, so a caller that lost the task need not treat it as an error.
    for (const std::string status : {"running", "completed", "failed", "cancelled"}) {
        set_status("t", status);
        auto again = db::claim_agent_task(pool(), "t", env_);
        ASSERT_TRUE(again.has_value());
        EXPECT_FALSE(*again) << status;
    }
    // An unknown id gets the same answer as a task that cannot be claimed, so the result alone
    // does not tell the two apart.
    auto unknown = db::claim_agent_task(pool(), "no-such-task", env_);
    ASSERT_TRUE(unknown.has_value());
    EXPECT_FALSE(*unknown);

    // A task waiting for itself exists but can never run.
    add(new_task("self"));
    // The second insert updates the row made by the first, so the id already exists when the
    // dependency on itself is written. The claim would need "self" to be completed, but the task
    // is still queued, so the condition can never be met by claiming.
    add(new_task("self", {"self"}));
    EXPECT_EQ(task("self").dependencies, (std::vector<std::string>{"self"}));
    auto self = db::claim_agent_task(pool(), "self", env_);
    ASSERT_TRUE(self.has_value());
    EXPECT_FALSE(*self);
}

TEST_F(TaskStoreTest, DeletingADependencyUnblocksTheWaitingTask) {
    add(new_task("blocker"));
    add(new_task("waiter", {"blocker"}));
    set_status("blocker", "failed");
    auto blocked = db::claim_agent_task(pool(), "waiter", env_);
    ASSERT_TRUE(blocked.has_value());
    EXPECT_FALSE(*blocked);
    // Deleting the row also removes the dependency that pointed to it, as the next check shows.
    // With no dependency left, nothing holds the waiting task back, although the blocker never
    // completed.
    exec_sql(pool(), "DELETE FROM agent_tasks WHERE id = 'blocker'");
    EXPECT_TRUE(task("waiter").dependencies.empty());
    auto claimed = db::claim_agent_task(pool(), "waiter", env_);
    ASSERT_TRUE(claimed.has_value());
    EXPECT_TRUE(*claimed);
}

// Eight threads claim the same task at once, for six tasks in turn. The claim has to check and
// change the status in one step: if two threads could both see queued before either wrote running,
// two would win.
TEST_F(TaskStoreTest, ConcurrentClaimersExactlyOneWins) {
    constexpr int kTasks = 6;
    constexpr int kClaimers = 8;
    for (int i = 0; i < kTasks; ++i) add(new_task("race-" + std::to_string(i)));
    for (int i = 0; i < kTasks; ++i) {
        const std::string id = "race-" + std::to_string(i);
        std::atomic<int> wins{0};
        std::atomic<int> errors{0};
        // A latch can be used only once, so each task gets a new one. It releases the threads when
        // all eight have arrived, which makes their claims overlap as closely as possible.
        std::latch start(kClaimers);
        std::vector<std::thread> threads;
        for (int c = 0; c < kClaimers; ++c) {
            threads.emplace_back([&] {
                start.arrive_and_wait();
                // Called without env_, unlike in the other tests, so the threads do not share that
                // object.
                auto r = db::claim_agent_task(pool(), id);
                if (!r) {
                    errors.fetch_add(1);
                } else if (*r) {
                    wins.fetch_add(1);
                }
            });
        }
        for (auto& t : threads) t.join();
        // Losing the race must come back as false. An error here would mean that contention for
        // the store reached the caller.
        EXPECT_EQ(errors.load(), 0) << id;
        EXPECT_EQ(wins.load(), 1) << id;
        EXPECT_EQ(task(id).status, "running");
    }
}

// Finishing rewrites the metadata along with the status. A given error is stored under "error", no
// error removes that member, and a "paused" member that is present becomes false but is not added
// when absent. Other members stay, and the object is written with its keys in alphabetical order.
TEST_F(TaskStoreTest, FinishHandlesTheErrorMemberOfTheMetadata) {
    struct Case {
        std::string name;
        std::optional<std::string> metadata;
        std::string status;
        std::optional<std::string> error;
        std::string expected_metadata;
        // Whether the status ends the task. Completed, failed and cancelled stamp the completion
        // time, while queued and running clear it.
        bool completed_set;
    };
    // Text that is no JSON counts as an empty object, so "{oops" becomes "{}" or an object holding
    // only the error. A valid value that is no object, such as [1,2], is left alone without an
    // error and replaced when there is one to record.
    const std::vector<Case> cases = {
        {"retry clears the error, keeps the rest", R"({"usage":{"cost_micros":5},"error":"old","paused":false})",
         "queued", std::nullopt, R"({"paused":false,"usage":{"cost_micros":5}})", false},
        {"any status ends a pause", R"({"error":"paused by user","paused":true,"pool_id":null})", "cancelled",
         std::nullopt, R"({"paused":false,"pool_id":null})", true},
        {"failure records the error", R"({"pool_id":"p"})", "failed", "boom", R"({"error":"boom","pool_id":"p"})",
         true},
        {"error replaced", R"({"error":"old"})", "cancelled", "stopped", R"({"error":"stopped"})", true},
        {"completed without metadata", std::nullopt, "completed", std::nullopt, "{}", true},
        {"invalid JSON with an error", "{oops", "failed", "x", R"({"error":"x"})", true},
        {"invalid JSON without an error", "{oops", "queued", std::nullopt, "{}", false},
        {"a non-object value with an error", "[1,2]", "failed", "x", R"({"error":"x"})", true},
        {"a non-object value without an error", "[1,2]", "running", std::nullopt, "[1,2]", false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto t = new_task("fin-" + std::to_string(n++));
        t.metadata_json = c.metadata;
        add(t);
        // Plants an old completion time, so the test can tell clearing from not touching. A retry
        // has to turn the 1 into null, and an ending status has to replace it with the new time.
        exec_sql(pool(), "UPDATE agent_tasks SET completed_at_ms = 1 WHERE id = ?", {t.id});
        // Makes the finish time differ from the insert time; otherwise the check of updated_at_ms
        // would pass without any write.
        clock_.advance(std::chrono::milliseconds(3));
        const int64_t at = clock_.now_ms();
        ASSERT_TRUE(db::finish_agent_task(pool(), t.id, c.status, c.error, at).has_value());
        auto row = task(t.id);
        EXPECT_EQ(row.status, c.status);
        EXPECT_EQ(row.metadata_json, std::optional<std::string>(c.expected_metadata));
        EXPECT_EQ(row.completed_at_ms, c.completed_set ? std::optional<int64_t>(at) : std::nullopt);
        EXPECT_EQ(row.updated_at_ms, at);
    }
}

TEST_F(TaskStoreTest, FinishOfUnknownTaskOrBadStatusChangesNothing) {
    auto t = new_task("t");
    t.metadata_json = R"({"error":"keep"})";
    add(t);
    // Finishing a task that does not exist succeeds, and the count shows that no row was created
    // for it.
    ASSERT_TRUE(db::finish_agent_task(pool(), "ghost", "failed", std::string("x"), 5).has_value());
    EXPECT_EQ(count_rows(pool(), "SELECT COUNT(*) FROM agent_tasks"), 1);

    // A pause is stored as "cancelled" by the team layer; the table refuses "paused".
    auto paused = db::finish_agent_task(pool(), "t", "paused", std::nullopt, 5);
    ASSERT_FALSE(paused.has_value());
    EXPECT_NE(paused.error().message().find("CHECK"), std::string::npos) << paused.error().message();
    // With no error given, a successful finish would have removed the "error" member. That it is
    // still there shows that the refused status took the metadata change down with it.
    auto row = task("t");
    EXPECT_EQ(row.status, "queued");
    EXPECT_EQ(row.metadata_json, t.metadata_json);
}

// The finish has to read the metadata and write it back as one unit under the write lock. If it
// read before waiting for the lock, it would see the task without usage and overwrite the change
// committed in the meantime.
TEST_F(TaskStoreTest, FinishDoesNotLoseAConcurrentMetadataChange) {
    add(new_task("t"));
    // Another writer holds the write lock while it changes the metadata.
    auto conn = pool().acquire();
    ASSERT_TRUE(conn.has_value()) << conn.error().full_text();
    // Takes the write lock at once. A plain BEGIN would wait until the first write and leave a gap
    // in which the finisher could get ahead.
    ASSERT_TRUE((*conn)->exec_script("BEGIN IMMEDIATE").has_value());
    ASSERT_TRUE((*conn)
                    ->execute("UPDATE agent_tasks SET metadata_json = ? WHERE id = 't'",
                              {std::string(R"({"usage":{"input_tokens":7}})")})
                    .has_value());
    // Atomic because the main thread reads it while the finisher may be running. The result needs
    // no such protection, since it is read only after the join.
    std::atomic<bool> finished{false};
    core::Status result;
    std::thread finisher([&] {
        result = db::finish_agent_task(pool(), "t", "failed", std::string("boom"), 42);
        finished = true;
    });
    // Give the finisher time to reach the store; it must wait for the lock whenever it gets there,
    // so the outcome below holds for any timing.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(finished.load());
    ASSERT_TRUE((*conn)->exec_script("COMMIT").has_value());
    // The commit has already freed the lock; this hands the connection back to the pool, since the
    // test has no more use for it.
    conn->release();
    finisher.join();
    ASSERT_TRUE(result.has_value()) << result.error().full_text();
    // Both changes have to be there: the usage from the first writer and the error from the
    // finisher.
    EXPECT_EQ(task("t").metadata_json, std::optional<std::string>(R"({"error":"boom","usage":{"input_tokens":7}})"));
}

TEST_F(TaskStoreTest, SingleColumnUpdatesAndRequeue) {
    auto agent =
        db::insert_agent(pool(), "Coder", kestrune::domain::AgentRole::Coder, std::nullopt, std::nullopt, env_);
    ASSERT_TRUE(agent.has_value());
    // Sets up three kinds of task: r1 and r2 are claimed and running, q stays queued and c is
    // completed. Only the first two may be touched by the requeue further down.
    for (const std::string id : {"r1", "r2", "q", "c"}) add(new_task(id));
    for (const std::string id : {"r1", "r2"}) {
        auto claimed = db::claim_agent_task(pool(), id, env_);
        ASSERT_TRUE(claimed && *claimed);
    }
    set_status("c", "completed");

    clock_.advance(std::chrono::milliseconds(100));
    ASSERT_TRUE(db::set_task_assignee_thread(pool(), "q", thread_, env_).has_value());
    ASSERT_TRUE(db::set_task_assignee_agent(pool(), "q", agent->id, env_).has_value());
    ASSERT_TRUE(db::set_task_result_item(pool(), "q", "item-9", env_).has_value());
    auto q = task("q");
    EXPECT_EQ(q.assignee_thread_id, std::optional<std::string>(thread_));
    EXPECT_EQ(q.assignee_agent_id, std::optional<std::string>(agent->id));
    EXPECT_EQ(q.result_item_id, std::optional<std::string>("item-9"));
    EXPECT_EQ(q.updated_at_ms, clock_.now_ms());
    // This setter takes its time from the caller instead of the clock, so the row shows exactly
    // 777 even though the stored time was later.
    ASSERT_TRUE(db::set_task_metadata(pool(), "q", R"({"b":1})", 777).has_value());
    EXPECT_EQ(task("q").metadata_json, std::optional<std::string>(R"({"b":1})"));
    EXPECT_EQ(task("q").updated_at_ms, 777);
    // An update that finds no row still counts as success, as with finish.
    EXPECT_TRUE(db::set_task_result_item(pool(), "ghost", "item", env_).has_value());

    clock_.advance(std::chrono::milliseconds(100));
    auto requeued = db::requeue_running_agent_tasks(pool(), env_);
    ASSERT_TRUE(requeued.has_value());
    // Counts the rows that went back to the queue, so the completed and the already queued task
    // are not included.
    EXPECT_EQ(*requeued, 2);
    for (const std::string id : {"r1", "r2"}) {
        auto row = task(id);
        EXPECT_EQ(row.status, "queued");
        // The start time goes as well, so a queued task never shows the start of a run that was
        // broken off.
        EXPECT_FALSE(row.started_at_ms.has_value());
        EXPECT_EQ(row.updated_at_ms, clock_.now_ms());
    }
    EXPECT_EQ(task("c").status, "completed");
    // A second call finds nothing running and reports 0, so repeating it does no harm.
    auto none = db::requeue_running_agent_tasks(pool(), env_);
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(*none, 0);
}

TEST_F(TaskStoreTest, RequeueFailsTheDelegationsOwnRunningTasksAndQueuesTheRest) {
    // A delegation writes its rows "running" with its origin; a row of the team worker has none,
    // and a row whose metadata is no JSON object is the worker's too.
    struct Case {
        std::string id;
        std::optional<std::string> metadata;
        std::string status;
        std::string after;
    };
    // The outcome depends on status and origin together. Only a running task with the delegation's
    // origin fails; the same origin on a completed task changes nothing, and a different origin is
    // treated like none.
    const std::vector<Case> cases = {
        {"own", R"({"origin":"multimodal_delegation"})", "running", "failed"},
        {"own-done", R"({"origin":"multimodal_delegation"})", "completed", "completed"},
        {"team", std::nullopt, "running", "queued"},
        {"other-origin", R"({"origin":"planner"})", "running", "queued"},
        {"not-json", "not json", "running", "queued"},
    };
    for (const auto& c : cases) {
        auto t = new_task(c.id);
        t.status = c.status;
        t.metadata_json = c.metadata;
        add(t);
    }
    clock_.advance(std::chrono::milliseconds(50));
    auto requeued = db::requeue_running_agent_tasks(pool(), env_);
    ASSERT_TRUE(requeued.has_value()) << requeued.error().full_text();
    // The three are team, other-origin and not-json. The task that was failed instead is not part
    // of the count.
    EXPECT_EQ(*requeued, 3);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(task(c.id).status, c.after);
    }
    const auto failed = task("own");
    // The error is added after the existing members, so origin comes first here, unlike the sorted
    // output of finish. The comparison is on the exact text and depends on that order.
    EXPECT_EQ(failed.metadata_json,
              std::optional<std::string>(R"({"origin":"multimodal_delegation","error":"multimodal delegation interrupted"})"));
    EXPECT_EQ(failed.completed_at_ms, std::optional<int64_t>(clock_.now_ms()));
    // The failed row is no longer anybody's to claim.
    auto claimed = db::claim_agent_task(pool(), "own", env_);
    ASSERT_TRUE(claimed.has_value());
    EXPECT_FALSE(*claimed);
}

// A lower priority number comes first, and equal priorities go from old to new. The task with
// priority 5 is the oldest of all, so sorting by age alone would put it first instead of last.
TEST_F(TaskStoreTest, ListsOrderByPriorityThenAgeAndFilterBySession) {
    auto p5 = new_task("p5-old");
    p5.priority = 5;
    add(p5);
    clock_.advance(std::chrono::milliseconds(10));
    auto old0 = new_task("p0-old");
    add(old0);
    clock_.advance(std::chrono::milliseconds(10));
    add(new_task("p0-new"));
    auto other = make_session("other");
    auto foreign = new_task("other-task");
    foreign.session_id = other.id;
    foreign.creator_thread_id = other.root_thread_id.value_or("");
    // Priority -1 puts the task of the other session at the head of the full list, and it must
    // still be absent from the list of this session.
    foreign.priority = -1;
    add(foreign);

    auto ids = [](const std::vector<db::AgentTaskRow>& rows) {
        std::vector<std::string> out;
        for (const auto& r : rows) out.push_back(r.id);
        return out;
    };
    auto mine = db::list_agent_tasks(pool(), session_.id);
    ASSERT_TRUE(mine.has_value()) << mine.error().full_text();
    EXPECT_EQ(ids(*mine), (std::vector<std::string>{"p0-old", "p0-new", "p5-old"}));
    auto all = db::list_agent_tasks(pool(), std::nullopt);
    ASSERT_TRUE(all.has_value());
    EXPECT_EQ(ids(*all), (std::vector<std::string>{"other-task", "p0-old", "p0-new", "p5-old"}));
}

// A wrong type in the start time, the completion time or the metadata reads as no value and the
// row stays usable. A wrong type in priority is an error that names the column.
TEST_F(TaskStoreTest, LaterColumnsAreReadLenientlyOthersStrictly) {
    add(new_task("t"));
    // Stores text, a fraction and a blob in columns meant for whole numbers and text. The
    // statement has no WHERE clause, so it has to run before "u" is added, while "t" is the only
    // row.
    exec_unchecked(pool(),
                   "UPDATE agent_tasks SET started_at_ms = 'soon', completed_at_ms = 1.5, metadata_json = x'7b7d'");
    auto row = task("t");
    EXPECT_FALSE(row.started_at_ms.has_value());
    EXPECT_FALSE(row.completed_at_ms.has_value());
    EXPECT_FALSE(row.metadata_json.has_value());
    EXPECT_EQ(row.title, "title of t");

    add(new_task("u"));
    exec_unchecked(pool(), "UPDATE agent_tasks SET priority = 'high' WHERE id = 'u'");
    auto bad = db::get_agent_task(pool(), "u");
    ASSERT_FALSE(bad.has_value());
    EXPECT_NE(bad.error().full_text().find("priority"), std::string::npos) << bad.error().full_text();
    // One unreadable row fails the whole list instead of being left out, even though "t" can still
    // be read by itself.
    auto list = db::list_agent_tasks(pool(), std::nullopt);
    EXPECT_FALSE(list.has_value());
}

// Messages are sorted by time and, within the same millisecond, by id. "go" and "done" are written
// at the same clock reading, so only their rising ids keep them in order.
TEST_F(TaskStoreTest, MessagesAreAppendedAndListedInOrder) {
    add(new_task("t"));
    ASSERT_TRUE(db::insert_agent_message(pool(), "t", db::kToSubagent, R"({"text":"go"})", env_).has_value());
    ASSERT_TRUE(db::insert_agent_message(pool(), "t", db::kFromSubagent, R"({"text":"done"})", env_).has_value());
    clock_.set_ms(clock_.now_ms() - 50);  // an earlier clock reading sorts first
    ASSERT_TRUE(db::insert_agent_message(pool(), "t", db::kFromSubagent, R"({"text":"early"})", env_).has_value());
    auto messages = db::list_agent_messages(pool(), "t");
    ASSERT_TRUE(messages.has_value()) << messages.error().full_text();
    ASSERT_EQ(messages->size(), 3u);
    EXPECT_EQ((*messages)[0].content_json, R"({"text":"early"})");
    EXPECT_EQ((*messages)[1].content_json, R"({"text":"go"})");
    EXPECT_EQ((*messages)[1].direction, "to_subagent");
    EXPECT_EQ((*messages)[2].content_json, R"({"text":"done"})");
    EXPECT_LT((*messages)[1].id, (*messages)[2].id);
    EXPECT_TRUE(core::parse_uuid((*messages)[0].id).has_value());

    // The database itself refuses a direction outside its list and a message for a task that does
    // not exist, so both come back as errors of the insert.
    auto sideways = db::insert_agent_message(pool(), "t", "sideways", "{}", env_);
    ASSERT_FALSE(sideways.has_value());
    EXPECT_NE(sideways.error().message().find("CHECK"), std::string::npos);
    auto orphan = db::insert_agent_message(pool(), "ghost", db::kToSubagent, "{}", env_);
    ASSERT_FALSE(orphan.has_value());
    EXPECT_NE(orphan.error().message().find("FOREIGN KEY"), std::string::npos);
}

// Compares the exact text, because the order of the keys and the way absent values are written are
// part of the format. Keys are alphabetical at both levels, unset optional fields appear as null
// instead of being left out, and unset counters appear as 0.
TEST_F(TaskStoreTest, SerialisedTaskListsItsKeysAlphabetically) {
    db::AgentTask t;
    t.id = "task-worker-1";
    t.session_id = session_.id;
    t.creator_thread_id = thread_;
    t.assignee_agent_id = "agent";
    t.title = "T";
    t.description = "D";
    t.required_capability = "text.generate";
    t.status = db::AgentTaskStatus::WaitingDeps;
    t.priority = -2;
    t.dependencies = {"a", "b"};
    t.created_at_ms = 10;
    t.started_at_ms = 11;
    t.budget.max_tokens = 1000;
    t.usage.input_tokens = 3;
    t.usage.model_key = "m";

    const std::string text = core::json::dump(db::serialize_agent_task(t));
    EXPECT_EQ(text, R"({"assignee_agent_id":"agent","assignee_thread_id":null,)"
                    R"("budget":{"max_cost_micros":null,"max_tokens":1000,"timeout_ms":null},)"
                    R"("completed_at_ms":null,"created_at_ms":10,"creator_thread_id":")" +
                        thread_ +
                        R"(","dependencies":["a","b"],"description":"D","error":null,"id":"task-worker-1",)"
                        R"("pool_id":null,"priority":-2,"required_capability":"text.generate","result_item_id":null,)"
                        R"("session_id":")" +
                        session_.id +
                        R"(","started_at_ms":11,"status":"waiting_deps","title":"T",)"
                        R"("usage":{"cost_micros":0,"elapsed_ms":0,"input_tokens":3,"model_key":"m","output_tokens":0,)"
                        R"("pool_key":null,"provider_key":null}})");

    // The same keys read back into the record; an unknown status names the nine.
    auto back = core::json::from_text<db::AgentTask>(text);
    ASSERT_TRUE(back.has_value()) << back.error().full_text();
    // Writing and reading have to be exact opposites, including the nulls and the nested budget
    // and usage.
    EXPECT_EQ(*back, t);
    std::string bad = text;
    // The 12 is the length of "waiting_deps", so just the status word is exchanged and the JSON
    // stays valid. The refusal can then only come from the unknown status.
    bad.replace(bad.find("waiting_deps"), 12, "sleeping");
    auto refused = core::json::from_text<db::AgentTask>(bad);
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().message().find("unknown variant `sleeping`, expected one of `pending`"),
              std::string::npos)
        << refused.error().message();
    // Runs through the full list of statuses, so one that is added there with a name the parser
    // does not know fails here.
    for (auto status : db::kAgentTaskStatuses) {
        EXPECT_EQ(db::parse_agent_task_status(db::as_str(status)), status);
    }
    // Status names are matched with their exact case, so a capital letter is enough for a refusal.
    EXPECT_FALSE(db::parse_agent_task_status("Queued").has_value());
}

}  // namespace
