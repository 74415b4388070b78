// The shared ground of the team tests: a real migrated store with one session and a team runtime
// over it, a blocking executor the test releases task by task, and a log of the worker's events.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/team/team_worker.hpp"
#include "db/pool.hpp"
#include "db/repository/session.hpp"
#include "db/repository/task.hpp"
#include "support/team_task.hpp"
#include "support/temp_store.hpp"

namespace kestrune::agent::team_test {

using namespace std::chrono_literals;

// An executor that reports each start and blocks until the test releases that task (or the run's
// token is cancelled, unless told to ignore it); released tasks yield the usage set for them.
class BlockingExecutor {
public:
    explicit BlockingExecutor(bool honour_cancel = true) : honour_cancel_(honour_cancel) {}

    TeamTaskExecutor executor() {
        return [this](const AgentTask& task, const core::CancellationToken& token) -> TeamTaskOutcome {
            std::unique_lock lock(mu_);
            started_.push_back(task.id);
            copies_.push_back(task);
            ++running_;
            changed_.notify_all();
            while (!released_.contains(task.id) && !(honour_cancel_ && token.is_cancelled()))
                changed_.wait_for(lock, 5ms);
            --running_;
            if (token.is_cancelled() && !released_.contains(task.id)) return std::unexpected(std::string("cancelled"));
            return released_.at(task.id);
        };
    }
    void release(const std::string& id, protocol::TaskUsage usage = {}) {
        std::lock_guard lock(mu_);
        released_[id] = usage;
        changed_.notify_all();
    }
    std::vector<std::string> started() const {
        std::lock_guard lock(mu_);
        return started_;
    }
    // The task as each run was given it, in start order.
    std::vector<AgentTask> started_copies() const {
        std::lock_guard lock(mu_);
        return copies_;
    }
    int running() const {
        std::lock_guard lock(mu_);
        return running_;
    }

private:
    mutable std::mutex mu_;
    std::condition_variable changed_;
    const bool honour_cancel_;
    std::vector<std::string> started_;
    std::vector<AgentTask> copies_;
    std::map<std::string, protocol::TaskUsage> released_;
    int running_ = 0;
};

// Every event the worker reports, in order.
class EventLog {
public:
    TeamTaskEventSink sink() {
        return [this](TeamTaskEvent event) {
            std::lock_guard lock(mu_);
            events_.push_back(std::move(event));
        };
    }
    std::vector<TeamTaskEvent> events() const {
        std::lock_guard lock(mu_);
        return events_;
    }
    std::vector<std::string> kinds_of(const std::string& id) const {
        std::vector<std::string> out;
        for (const auto& e : events()) {
            if (e.task.id != id) continue;
            out.push_back(e.kind == TeamTaskEvent::Kind::Started     ? "started"
                          : e.kind == TeamTaskEvent::Kind::Completed ? "completed"
                                                                     : "failed:" + e.error);
        }
        return out;
    }

private:
    mutable std::mutex mu_;
    std::vector<TeamTaskEvent> events_;
};

// A migrated store with one session ("team").
class TeamSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(store.ok()) << store.error();
        auto created = db::create_session(store.pool(), db::NewSession{.title = "team"});
        ASSERT_TRUE(created) << created.error().full_text();
        session = *created;
    }

    // A task of the session's root thread titled "T <id>", with `status`, `priority` and `deps`.
    AgentTask session_task(std::string id, AgentTaskStatus status, int32_t priority,
                           std::vector<std::string> deps) const {
        AgentTask t = test::root_thread_task(session, std::move(id), "work");
        t.status = status;
        t.priority = priority;
        t.dependencies = std::move(deps);
        return t;
    }

    test::TempStore store;
    db::Session session;
};

class TeamStoreFixture : public TeamSessionTest {
protected:
    void SetUp() override {
        TeamSessionTest::SetUp();
        team = std::make_shared<TeamRuntime>(store.shared_pool());
    }

    AgentTask task(std::string id, int32_t priority = 0, std::vector<std::string> deps = {}) {
        return session_task(std::move(id), AgentTaskStatus::Queued, priority, std::move(deps));
    }
    void add(const AgentTask& t) {
        std::lock_guard lock(team->mutex());
        ASSERT_TRUE(team->add_durable_task(t)) << t.id;
    }
    std::string stored_status(const std::string& id) {
        auto row = db::get_agent_task(store.pool(), id);
        return row && *row ? (*row)->status : "missing";
    }
    std::optional<std::string> stored_error(const std::string& id) {
        auto row = db::get_agent_task(store.pool(), id);
        if (!row || !*row) return std::nullopt;
        return agent_task_from_row(**row).error;
    }
    // Claims one added task as the worker would and gives its copy and token.
    std::pair<AgentTask, core::CancellationToken> claimed(const std::string& id) {
        std::lock_guard lock(team->mutex());
        EXPECT_TRUE(team->load_task_graph());
        auto copy = team->find_task(id);
        auto token = team->claim_team_task(id);
        EXPECT_TRUE(copy && token && token->has_value()) << id;
        return {*copy, **token};
    }

    std::shared_ptr<TeamRuntime> team;
};

}  // namespace kestrune::agent::team_test
