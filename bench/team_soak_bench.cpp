// Soak of the durable team worker against hard kills: the real binary runs a graph of team tasks
// through kestrune-fake-provider (every answer streams for about a second) and is killed with
// SIGKILL at random moments, then started again on the same data, until the kill budget is spent;
// the last start runs everything to its end. Then the store is read and the run is judged:
//   lost          tasks that did not end "completed"
//   duplicated    tasks whose answer was delivered more than once (more than one successful
//                 "from_subagent" message)
//   early_starts  tasks that started before one of their dependencies had completed
//   left_running  turns or threads still marked running, and a failed integrity check
// All four are expected to be 0. KESTRUNE_SOAK_KILLS (default 12) and KESTRUNE_SOAK_TASKS
// (default 30) size the run; KESTRUNE_SOAK_SEED makes a run repeatable.
#include <benchmark/benchmark.h>

#include <signal.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_binary.hpp"
#include "db/connection.hpp"
#include "db/pool.hpp"
#include "support/app_process.hpp"
#include "support/fake_provider_process.hpp"
#include "support/temp_dir.hpp"

namespace test = kestrune::test;
namespace db = kestrune::db;
using nlohmann::json;
using std::chrono::milliseconds;

namespace {

// An unset or empty variable gives the fallback. Other text goes through atoi, so a value that
// does not start with a number counts as 0; KESTRUNE_SOAK_KILLS=0 thus gives a run without kills.
int env_int(const char* name, int fallback) {
    const char* v = std::getenv(name);
    if (!v || !*v) return fallback;
    return std::atoi(v);
}

// The default finish of null marks a piece in the middle of the stream; only the closing piece
// passes a reason, "stop".
json chunk(const json& delta, const json& finish = nullptr) {
    return {{"id", "c"}, {"choices", json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}};
}

// An answer of ten pieces 100 ms apart, served to every chat request.
json slow_answer() {
    json events = json::array();
    // The first piece goes out at once and the other nine wait 100 ms each, so an answer takes
    // about 900 ms, long enough for a kill to land inside it.
    for (int i = 0; i < 10; ++i)
        events.push_back({{"data", chunk({{"content", "piece " + std::to_string(i) + " "}})}, {"delay_ms", i ? 100 : 0}});
    events.push_back({{"data", chunk(json::object(), "stop")}});
    // The usage piece has an empty choices array, and the end marker after it is a plain string
    // instead of a JSON object.
    events.push_back(
        {{"data", json{{"choices", json::array()}, {"usage", {{"prompt_tokens", 5}, {"completion_tokens", 3}}}}}});
    events.push_back({{"data", "[DONE]"}});
    return json::array({{{"method", "POST"}, {"path", "/v1/chat/completions"}, {"events", events}}});
}

// Throws on a failed call as well as on a status other than 200, with the body or the error text
// in the message. Parsing does not throw: a malformed body comes back as a discarded value, and
// looking up a key such as provider["id"] in it throws then.
json invoke(const test::AppProcess& app, std::string_view command, const json& args) {
    auto reply = app.invoke(command, args.dump(), milliseconds(30000));
    if (!reply || reply->status != 200)
        throw std::runtime_error(std::string(command) + " failed: " +
                                 (reply ? reply->body : reply.error().full_text()));
    return json::parse(reply->body, nullptr, false);
}

// Reads the database file directly instead of asking the app, so it also works after the app has
// stopped. The caller owns the connection.
std::unique_ptr<db::Conn> open_store(const std::filesystem::path& data_root) {
    auto conn = db::Conn::open((data_root / std::string(db::kDatabaseFileName)).string(), milliseconds(10000));
    if (!conn) throw std::runtime_error(conn.error().full_text());
    return std::move(*conn);
}

// A failed query and a missing value both throw, so neither can pass for a count of 0, which would
// look like a good result.
int64_t count(db::Conn& conn, std::string_view sql, const db::Params& params = {}) {
    auto got = conn.query_int64(sql, params);
    if (!got || !*got) throw std::runtime_error("query failed: " + std::string(sql));
    return **got;
}

// Each start gets the same root, which is how a new process finds the tasks its killed predecessor
// left.
std::unique_ptr<test::AppProcess> start_app(const std::filesystem::path& root) {
    test::AppProcessOptions options;
    options.binary = kestrune::bench::kestrune_binary();
    options.root = root;
    auto started = test::AppProcess::start(options);
    if (!started) throw std::runtime_error(started.error().full_text());
    return std::move(*started);
}

// kills can stay below the budget, because the kill loop ends early once all tasks have ended.
struct Tally {
    int kills = 0;
    int64_t lost = 0, duplicated = 0, early_starts = 0, left_running = 0;
    double seconds = 0;
};

// Builds the graph through the app, kills and restarts it, lets the last start finish, then judges
// the store. The seed fixes the dependencies, the priorities and the waits between kills, but not
// what the app is doing when a kill lands. Any setup failure throws.
Tally soak(int kills, int tasks, unsigned seed) {
    std::mt19937 rng(seed);
    // The provider runs outside the app and survives its kills, so the base_url stored below stays
    // valid across restarts. Declared before root and app, it is destroyed after them.
    auto fake = test::FakeProviderProcess::start(slow_answer());
    if (!fake) throw std::runtime_error(fake.error().full_text());
    test::TempDir root("kestrune-team-soak");
    const auto began = std::chrono::steady_clock::now();

    auto app = start_app(root.path());
    const auto data_root = app->data_root();
    const json provider = invoke(*app, "create_provider",
                                 {{"input",
                                   {{"name", "Fake"},
                                    {"protocol", "openai"},
                                    {"base_url", (*fake)->base_url()},
                                    {"api_key", "sk-soak"},
                                    {"timeout_ms", 10000},
                                    {"max_retries", 0}}}});
    invoke(*app, "create_model",
           {{"input",
             {{"provider_id", provider["id"]},
              {"model_key", "fake-model"},
              {"display_name", "Fake model"},
              {"endpoint_mode", "chat_completions"}}}});
    const json session = invoke(*app, "create_session", {{"input", {{"title", "Soak"}}}});
    std::string agent_id;
    {
        // The inner scope closes this connection before tasks are added. The limits are written
        // straight into the rows of all three tables, so that several tasks can be in progress
        // when a kill comes.
        auto conn = open_store(data_root);
        auto id = conn->query_text("SELECT id FROM agents WHERE name = 'Default'");
        if (!id || !*id) throw std::runtime_error("no Default agent");
        agent_id = **id;
        for (const char* table : {"agents", "providers", "models"}) {
            auto done = conn->execute(std::string("UPDATE ") + table + " SET max_parallelism = 5");
            if (!done) throw std::runtime_error(done.error().full_text());
        }
    }
    // Every task may wait for up to two earlier ones.
    for (int i = 0; i < tasks; ++i) {
        // Each of the two draws adds a dependency with a chance of 1 in 4. Targets come from 0 to
        // i - 1, so the graph cannot contain a cycle: t0 has none, and t5 can wait only for t0 to
        // t4. Both draws may name the same task.
        json deps = json::array();
        for (int d = 0; d < 2 && i > 0; ++d)
            if (std::uniform_int_distribution<int>(0, 3)(rng) == 0)
                deps.push_back("t" + std::to_string(std::uniform_int_distribution<int>(0, i - 1)(rng)));
        invoke(*app, "team_add_task",
               {{"task",
                 {{"id", "t" + std::to_string(i)},
                  {"session_id", session["id"]},
                  {"creator_thread_id", session["root_thread_id"]},
                  {"assignee_agent_id", agent_id},
                  {"title", "Task " + std::to_string(i)},
                  {"description", "Please do task " + std::to_string(i)},
                  {"required_capability", ""},
                  {"status", "queued"},
                  {"priority", std::uniform_int_distribution<int>(-3, 3)(rng)},
                  {"dependencies", deps},
                  {"created_at_ms", i + 1},
                  {"budget", json::object()},
                  {"usage", {{"input_tokens", 0}, {"output_tokens", 0}, {"cost_micros", 0}, {"elapsed_ms", 0}}}}}});
    }

    // Failed and cancelled tasks count as ended too, otherwise one of them would keep the loops
    // below waiting; the lost count tells them apart later.
    auto all_ended = [&] {
        auto conn = open_store(data_root);
        return count(*conn, "SELECT count(*) FROM agent_tasks WHERE status IN ('completed', 'failed', 'cancelled')") ==
               tasks;
    };
    Tally tally;
    // The waits of 150 to 2500 ms lie on both sides of the 900 ms answer, so kills can fall during
    // a stream or between two. stop() must come before the restart: start_app runs before the
    // assignment releases the old object. Twelve kills sleep for 30 s at most.
    while (tally.kills < kills && !all_ended()) {
        std::this_thread::sleep_for(milliseconds(std::uniform_int_distribution<int>(150, 2500)(rng)));
        app->signal(SIGKILL);
        app->stop();
        ++tally.kills;
        app = start_app(root.path());
    }
    // The deadline keeps a stuck task from hanging the run. Whatever is unfinished after five
    // minutes is then counted as lost.
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (!all_ended() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(milliseconds(200));
    // The app is stopped before the store is judged, so a turn still marked running is a leftover
    // and not work in progress.
    app->stop();
    tally.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

    auto conn = open_store(data_root);
    tally.lost = count(*conn, "SELECT count(*) FROM agent_tasks WHERE status <> 'completed'");
    // Only messages without an error count as deliveries; json_extract gives NULL for an absent
    // key and for a JSON null alike. A task delivered three times adds 1, not 2.
    tally.duplicated = count(*conn,
                             "SELECT count(*) FROM (SELECT task_id FROM agent_messages WHERE direction = "
                             "'from_subagent' AND json_extract(content_json, '$.error') IS NULL "
                             "GROUP BY task_id HAVING count(*) > 1)");
    // Counts dependency rows, so a task that started ahead of two dependencies adds 2. A start at
    // 500 with the dependency completed at 700 counts, equal times do not, and a dependency that
    // never completed counts even if the task did not start.
    tally.early_starts = count(*conn,
                               "SELECT count(*) FROM agent_task_dependencies d JOIN agent_tasks t ON t.id = d.task_id "
                               "JOIN agent_tasks p ON p.id = d.depends_on_task_id "
                               "WHERE p.completed_at_ms IS NULL OR t.started_at_ms < p.completed_at_ms");
    tally.left_running = count(*conn, "SELECT count(*) FROM turns WHERE status = 'running'") +
                         count(*conn, "SELECT count(*) FROM threads WHERE status IN ('running', 'waiting_approval')");
    auto check = conn->query_text("PRAGMA integrity_check");
    // A healthy database answers with the single text "ok"; a failed query, no row or any other
    // text adds 1.
    if (!check || check->value_or("") != "ok") ++tally.left_running;
    return tally;
}

void BM_SoakRandomKills(benchmark::State& state) {
    const int kills = env_int("KESTRUNE_SOAK_KILLS", 12);
    const int tasks = env_int("KESTRUNE_SOAK_TASKS", 30);
    // The random seed is drawn even when the variable is set, since arguments are evaluated before
    // the call. The casts to int and back keep its 32 bits.
    const auto seed = static_cast<unsigned>(env_int("KESTRUNE_SOAK_SEED", static_cast<int>(std::random_device{}())));
    for (auto _ : state) {
        try {
            const Tally t = soak(kills, tasks, seed);
            state.counters["kills"] = t.kills;
            state.counters["tasks"] = tasks;
            state.counters["lost"] = static_cast<double>(t.lost);
            state.counters["duplicated"] = static_cast<double>(t.duplicated);
            state.counters["early_starts"] = static_cast<double>(t.early_starts);
            state.counters["left_running"] = static_cast<double>(t.left_running);
            state.counters["seconds"] = t.seconds;
            state.counters["seed"] = seed;
            if (t.lost || t.duplicated || t.early_starts || t.left_running)
                state.SkipWithError("the soak found lost, duplicated or misordered tasks");
        } catch (const std::exception& e) {
            // An exception from soak has already unwound the app, the folder and the provider by
            // this point; it is reported as a benchmark error instead of ending the program.
            state.SkipWithError(e.what());
        }
    }
}
// One iteration is a whole soak, so the count is fixed instead of left to the library. Real time
// is used because the work happens in other processes while this one mostly sleeps.
BENCHMARK(BM_SoakRandomKills)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
