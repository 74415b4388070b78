// A whole agent turn under load: 10,000 text deltas served by the loopback fake server go through
// the OpenAI-compatible client and run_turn into a real store and, as "session-event"s, through
// the application's event bus to one listening page whose stream text is built as the bridge
// builds it. Reports time and process CPU per delta and the rows written; the
// same stream drained bare from the client is measured beside it, for the ratio.
//
// BM_TurnVsClient/N: N deltas served by the kestrune-fake-provider program (another process, so
// its writes are not counted), read in turn by the bare client and by a whole turn in a new
// session, each round; turn_over_client is the ratio of their median CPU per round. BM_StoreWritesPerAnswerByte/N: one
// turn whose answer is N bytes; store_bytes_per_answer_byte is what the process wrote (the store is its only writer)
// over the answer's length, which stays flat as answers grow. BM_SendPerStoredItem: 1-delta turns, time per stored item
// over a bare SQLite insert of the same row. BM_TurnWithStoredSummaries: a turn in a store full of other sessions'
// summaries over one in an empty store. BM_PacedTurnVsCurl: the real binary against curl on one paced stream (see
// there). The process runs with the application's heap settings.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_binary.hpp"
#include "bench_stats.hpp"

#include "agent/runtime.hpp"
#include "agent/session_title.hpp"
#include "core/allocator.hpp"
#include "core/cancel.hpp"
#include "db/pool.hpp"
#include "db/repository/item.hpp"
#include "db/repository/session.hpp"
#include "desktop/bridge.hpp"
#include "desktop/event_bus.hpp"
#include "desktop/session_events.hpp"
#include "desktop/tray_refresher.hpp"
#include "provider_openai/openai_client.hpp"
#include "support/fake_http_server.hpp"
#include "support/app_process.hpp"
#include "support/fake_provider_process.hpp"
#include "support/temp_store.hpp"

extern char** environ;

namespace {

constexpr int kTbDeltas = 10000;

std::string tb_body() {
    std::string body;
    body.reserve(kTbDeltas * 100);
    for (int i = 0; i < kTbDeltas; ++i) {
        body += "data: {\"id\":\"c\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"";
        body += (i % 7 == 0) ? " 数据" : " tok";
        body += "\"},\"finish_reason\":null}]}\n\n";
    }
    body +=
        "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}],\"usage\":{\"prompt_tokens\":9,"
        "\"completion_tokens\":10000}}\n\ndata: [DONE]\n\n";
    return body;
}

double tb_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto sec = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; };
    return sec(usage.ru_utime) + sec(usage.ru_stime);
}

// The median of the rounds' figures (the mean of the middle two for an even count); 0 for none.
double tb_median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : (v[(v.size() - 1) / 2] + v[v.size() / 2]) / 2;
}

// Reads one whole stream from the bare client; false (the benchmark marked failed) when it did not start.
bool tb_drain(kestrune::provider::ProviderClient& client, const kestrune::provider::ChatRequest& request,
              benchmark::State& state) {
    auto receiver = client.stream(request, "sk-bench", kestrune::core::CancellationToken());
    if (!receiver) {
        state.SkipWithError(receiver.error().display().c_str());
        return false;
    }
    size_t n = 0;
    while (auto e = receiver->recv()) ++n;
    benchmark::DoNotOptimize(n);
    return true;
}

kestrune::test::ScriptedResponse tb_response(const std::string& body) {
    auto response = kestrune::test::ScriptedResponse::text(200, body, "text/event-stream");
    std::vector<size_t> cuts;
    for (size_t at = 16 * 1024; at < body.size(); at += 16 * 1024) cuts.push_back(at);
    response.split_at(cuts);
    return response;
}

int64_t tb_count(kestrune::db::Pool& pool, const char* sql) {
    auto n = pool.with([&](kestrune::db::Conn& c) { return c.query_int64(sql); });
    return n && *n ? **n : -1;
}

// One bench turn: "go" in the session's root thread, answered through `client`.
kestrune::agent::TurnRequest tb_turn_request(const std::shared_ptr<kestrune::provider::ProviderClient>& client,
                                             const kestrune::db::Session& session, kestrune::agent::TurnLimits limits) {
    return {.user_text = "go",
            .provider_client = client,
            .api_key = "sk-bench",
            .model_key = "bench",
            .session_id = session.id,
            .thread_id = *session.root_thread_id,
            .limits = limits};
}

void BM_TurnThroughStore(benchmark::State& state) {
    namespace ka = kestrune::agent;
    const std::string body = tb_body();
    kestrune::test::FakeHttpServer server;
    server.set_route("POST", "/v1/chat/completions", tb_response(body));
    kestrune::test::TempStore store;
    if (!store.ok()) {
        state.SkipWithError(store.error().c_str());
        return;
    }
    kestrune::db::NewSession in;
    in.title = "Bench session";  // not a placeholder: no title call
    auto session = kestrune::db::create_session(store.pool(), in);
    if (!session) {
        state.SkipWithError("session not created");
        return;
    }
    std::atomic<size_t> events{0};
    ka::AgentRuntime runtime;
    runtime.pool = store.shared_pool();
    runtime.audit_pool = store.shared_pool();
    runtime.sink = ka::make_session_event_sink([&](ka::SessionEvent) { ++events; });
    auto client = kestrune::provider_openai::OpenAiClient::create(server.base_url(), 30000, 0, std::nullopt);

    const double cpu_start = tb_cpu_seconds();
    size_t turns = 0;
    for (auto _ : state) {
        auto request = tb_turn_request(client, *session, ka::TurnLimits{1'000'000, 120'000, 1, 1});
        auto outcome = ka::run_turn_with_timeout(runtime, request);
        if (!outcome) state.SkipWithError(outcome.error().message().c_str());
        ++turns;
    }
    const double cpu = tb_cpu_seconds() - cpu_start;
    const double deltas = static_cast<double>(turns) * kTbDeltas;
    state.counters["cpu_us_per_delta"] = cpu * 1e6 / deltas;
    state.counters["deltas_per_s"] = benchmark::Counter(deltas, benchmark::Counter::kIsRate);
    state.counters["events_per_turn"] = static_cast<double>(events.load()) / static_cast<double>(turns);
    state.counters["item_rows"] = static_cast<double>(tb_count(store.pool(), "SELECT COUNT(*) FROM items"));
    state.counters["run_event_rows"] = static_cast<double>(tb_count(store.pool(), "SELECT COUNT(*) FROM run_events"));
}
BENCHMARK(BM_TurnThroughStore)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StreamBare(benchmark::State& state) {
    const std::string body = tb_body();
    kestrune::test::FakeHttpServer server;
    server.set_route("POST", "/v1/chat/completions", tb_response(body));
    auto client = kestrune::provider_openai::OpenAiClient::create(server.base_url(), 30000, 0, std::nullopt);
    kestrune::provider::ChatRequest request;
    request.model = "bench";
    request.messages.push_back({kestrune::provider::MessageRole::User, {kestrune::provider::part::Text{"go"}}});
    const double cpu_start = tb_cpu_seconds();
    size_t turns = 0;
    for (auto _ : state) {
        if (!tb_drain(*client, request, state)) return;
        ++turns;
    }
    const double cpu = tb_cpu_seconds() - cpu_start;
    const double deltas = static_cast<double>(turns) * kTbDeltas;
    state.counters["cpu_us_per_delta"] = cpu * 1e6 / deltas;
    state.counters["deltas_per_s"] = benchmark::Counter(deltas, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StreamBare)->Unit(benchmark::kMillisecond)->UseRealTime();

// A chat stream of `deltas` deltas of `piece` each.
std::string tb_stream(int deltas, const std::string& piece) {
    std::string body;
    body.reserve(static_cast<size_t>(deltas) * (piece.size() + 90));
    for (int i = 0; i < deltas; ++i) {
        body += "data: {\"id\":\"c\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"";
        body += piece;
        body += "\"},\"finish_reason\":null}]}\n\n";
    }
    body +=
        "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}],\"usage\":{\"prompt_tokens\":9,"
        "\"completion_tokens\":" +
        std::to_string(deltas) + "}}\n\ndata: [DONE]\n\n";
    return body;
}

std::unique_ptr<kestrune::test::FakeProviderProcess> tb_fake_provider(const std::string& body, std::string* error) {
    nlohmann::json splits = nlohmann::json::array();
    for (size_t at = 16 * 1024; at < body.size(); at += 16 * 1024) splits.push_back(at);
    nlohmann::json script = nlohmann::json::array(
        {{{"method", "POST"}, {"path", "/v1/chat/completions"}, {"stream", "bench.sse"}, {"splits", splits}}});
    auto server = kestrune::test::FakeProviderProcess::start(script, {{"bench.sse", body}});
    if (!server) {
        *error = server.error().full_text();
        return nullptr;
    }
    return std::move(*server);
}

// Bytes this process handed to write() so far.
double tb_written_bytes() {
    std::ifstream io("/proc/self/io");
    for (std::string line; std::getline(io, line);)
        if (line.rfind("wchar:", 0) == 0) return std::stod(line.substr(6));
    return 0;
}

struct TbTurnSetup {
    kestrune::test::TempStore store;
    std::optional<kestrune::db::Session> session;
    kestrune::agent::AgentRuntime runtime;
    kestrune::desktop::EventBus bus;
    kestrune::desktop::TrayRefresher tray;
    std::atomic<size_t> events{0};
    std::thread page;
    std::string error;

    TbTurnSetup() {
        // One open page drains its stream the way the bridge's writer does.
        page = std::thread([this, listener = bus.subscribe()] {
            std::vector<std::shared_ptr<const std::string>> batch;
            std::string out;
            const kestrune::desktop::BridgeLimits bridge;
            while (listener->next(batch, bridge.stream_keep_alive, bridge.event_gather) !=
                   kestrune::desktop::EventListener::Next::closed) {
                out.clear();
                for (const auto& e : batch) {
                    out += "data: ";
                    out += *e;
                    out += "\n\n";
                }
                events += batch.size();
                batch.clear();
                benchmark::DoNotOptimize(out.data());
            }
        });
        if (!store.ok()) {
            error = store.error();
            return;
        }
        if (!new_session()) return;
        runtime.pool = store.shared_pool();
        runtime.audit_pool = store.shared_pool();
        runtime.sink = kestrune::desktop::make_send_session_sink(bus, tray);
    }
    ~TbTurnSetup() {
        bus.close_all();
        page.join();
    }

    // A session of its own for the next turn, so that its request carries what the bare client's
    // does (one user message) rather than every earlier answer.
    bool new_session() {
        kestrune::db::NewSession in;
        in.title = "Bench session";  // not a placeholder: no title call
        auto made = kestrune::db::create_session(store.pool(), in);
        if (!made) {
            error = "session not created";
            return false;
        }
        session = *made;
        return true;
    }

    kestrune::core::Status turn(const std::shared_ptr<kestrune::provider::ProviderClient>& client) {
        auto request = tb_turn_request(client, *session, kestrune::agent::TurnLimits{1'000'000'000, 600'000, 1, 1});
        auto outcome = kestrune::agent::run_turn_with_timeout(runtime, request);
        if (!outcome) return kestrune::core::fail(outcome.error().message());
        return {};
    }
};

// What the turn benches start from: the fake provider serving `body` in another process, a store
// with one listening page, and a client of that provider.
struct TbServedTurns {
    std::string error;
    std::unique_ptr<kestrune::test::FakeProviderProcess> server;
    TbTurnSetup setup;
    std::shared_ptr<kestrune::provider::ProviderClient> client;

    explicit TbServedTurns(const std::string& body) : server(tb_fake_provider(body, &error)) {
        if (server)
            client = kestrune::provider_openai::OpenAiClient::create(server->base_url(), 30000, 0, std::nullopt);
    }

    // False, with the benchmark marked failed, when the provider or the store did not start.
    bool ok(benchmark::State& state) const {
        const std::string& why = server ? setup.error : error;
        if (why.empty()) return true;
        state.SkipWithError(why.c_str());
        return false;
    }
};

void BM_TurnVsClient(benchmark::State& state) {
    const int deltas = static_cast<int>(state.range(0));
    TbServedTurns served(tb_stream(deltas, " tok"));
    if (!served.ok(state)) return;
    TbTurnSetup& setup = served.setup;
    const auto& client = served.client;
    kestrune::provider::ChatRequest request;
    request.model = "bench";
    request.messages.push_back({kestrune::provider::MessageRole::User, {kestrune::provider::part::Text{"go"}}});
    // Rounds alternate the two readers; the medians keep a round disturbed by other work on a
    // shared machine out of the figures.
    std::vector<double> client_cpu;
    std::vector<double> turn_cpu;
    for (auto _ : state) {
        double before = tb_cpu_seconds();
        if (!tb_drain(*client, request, state)) return;
        client_cpu.push_back(tb_cpu_seconds() - before);
        if (!setup.new_session()) {
            state.SkipWithError(setup.error.c_str());
            return;
        }
        before = tb_cpu_seconds();
        if (auto done = setup.turn(client); !done) {
            state.SkipWithError(done.error().message().c_str());
            return;
        }
        turn_cpu.push_back(tb_cpu_seconds() - before);
    }
    const double client_median = tb_median(client_cpu);
    const double turn_median = tb_median(turn_cpu);
    state.counters["client_cpu_ns/delta"] = client_median * 1e9 / deltas;
    state.counters["turn_cpu_ns/delta"] = turn_median * 1e9 / deltas;
    state.counters["turn_over_client"] = client_median > 0 ? turn_median / client_median : 0.0;
}
BENCHMARK(BM_TurnVsClient)->Arg(5000)->Arg(50000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(21);

void BM_StoreWritesPerAnswerByte(benchmark::State& state) {
    const size_t answer_bytes = static_cast<size_t>(state.range(0));
    const std::string piece(64, 'x');
    const int deltas = static_cast<int>(answer_bytes / piece.size());
    std::string error;
    auto server = tb_fake_provider(tb_stream(deltas, piece), &error);
    if (!server) {
        state.SkipWithError(error.c_str());
        return;
    }
    std::shared_ptr<kestrune::provider::ProviderClient> client =
        kestrune::provider_openai::OpenAiClient::create(server->base_url(), 30000, 0, std::nullopt);
    double written = 0;
    for (auto _ : state) {
        // A fresh store each round, so a checkpoint of an earlier round is not counted.
        TbTurnSetup setup;
        if (!setup.error.empty()) {
            state.SkipWithError(setup.error.c_str());
            return;
        }
        const double before = tb_written_bytes();
        if (auto done = setup.turn(client); !done) {
            state.SkipWithError(done.error().message().c_str());
            return;
        }
        written += tb_written_bytes() - before;
    }
    const double answered = static_cast<double>(state.iterations()) * static_cast<double>(deltas) * piece.size();
    state.counters["store_bytes_per_answer_byte"] = written / answered;
}
BENCHMARK(BM_StoreWritesPerAnswerByte)
    ->Arg(10 * 1024)
    ->Arg(1024 * 1024)
    ->Arg(10 * 1024 * 1024)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

// A plain SQLite table of the items' columns in a file of its own, written the leanest way: one
// prepared INSERT, one autocommit statement per row, the store's journal mode and synchronous
// setting.
class TbRawItems {
public:
    explicit TbRawItems(const std::filesystem::path& path) {
        if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) return;
        const char* setup =
            "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;"
            "CREATE TABLE items (id TEXT PRIMARY KEY NOT NULL, session_id TEXT NOT NULL, thread_id TEXT NOT NULL,"
            " turn_id TEXT NOT NULL, ordinal INTEGER NOT NULL, kind TEXT NOT NULL, role TEXT, phase TEXT NOT NULL,"
            " status TEXT NOT NULL, content_json TEXT NOT NULL, created_at_ms INTEGER NOT NULL,"
            " updated_at_ms INTEGER NOT NULL, UNIQUE (thread_id, ordinal))";
        if (sqlite3_exec(db_, setup, nullptr, nullptr, nullptr) != SQLITE_OK) return;
        sqlite3_prepare_v2(db_, "INSERT INTO items VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", -1, &insert_, nullptr);
    }
    ~TbRawItems() {
        sqlite3_finalize(insert_);
        sqlite3_close(db_);
    }
    bool ok() const { return insert_ != nullptr; }

    // Writes one row shaped like the stored item (same texts, so the same size).
    bool insert(const kestrune::db::Item& item) {
        const std::string id = item.id + std::to_string(++rows_);
        auto text = [&](int at, const std::string& v) {
            sqlite3_bind_text(insert_, at, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
        };
        text(1, id);
        text(2, item.session_id);
        text(3, item.thread_id);
        text(4, item.turn_id);
        sqlite3_bind_int64(insert_, 5, rows_);
        text(6, "message");
        text(7, "assistant");
        text(8, "final");
        text(9, "completed");
        text(10, item.content_json);
        sqlite3_bind_int64(insert_, 11, item.created_at_ms);
        sqlite3_bind_int64(insert_, 12, item.updated_at_ms);
        const bool done = sqlite3_step(insert_) == SQLITE_DONE;
        sqlite3_reset(insert_);
        return done;
    }

private:
    sqlite3* db_ = nullptr;
    sqlite3_stmt* insert_ = nullptr;
    int64_t rows_ = 0;
};

// send_message's turn machinery per stored item: each round one turn answered by one text delta
// (the fake provider in another process), which stores the user's item and the answer's, beside
// plain inserts of the same two rows into a bare SQLite file with the same settings. Rounds
// alternate the two; the ratio is of their medians, by wall time and by this process's CPU. A
// turn's round lasts until any title task it started has ended.
void BM_SendPerStoredItem(benchmark::State& state) {
    TbServedTurns served(tb_stream(1, "Hello there, this is the whole answer."));
    if (!served.ok(state)) return;
    TbTurnSetup& setup = served.setup;
    const auto& client = served.client;
    TbRawItems raw(setup.store.dir() / "raw.sqlite3");
    if (!raw.ok()) {
        state.SkipWithError("raw table not created");
        return;
    }
    using Clock = std::chrono::steady_clock;
    std::vector<double> turn_wall, turn_cpu, raw_wall, raw_cpu, turn_bytes, raw_bytes;
    for (auto _ : state) {
        if (!setup.new_session()) {
            state.SkipWithError(setup.error.c_str());
            return;
        }
        double written = tb_written_bytes();
        double cpu = tb_cpu_seconds();
        auto wall = Clock::now();
        if (auto done = setup.turn(client); !done) {
            state.SkipWithError(done.error().message().c_str());
            return;
        }
        // A title task the turn started is part of its cost: counted here, not in the raw rows'.
        kestrune::agent::wait_for_title_task(setup.session->id, std::chrono::seconds(10));
        turn_wall.push_back(std::chrono::duration<double>(Clock::now() - wall).count() / 2);
        turn_cpu.push_back((tb_cpu_seconds() - cpu) / 2);
        turn_bytes.push_back((tb_written_bytes() - written) / 2);
        auto items = kestrune::db::list_recent_items(setup.store.pool(), *setup.session->root_thread_id, 2);
        if (!items || items->size() != 2) {
            state.SkipWithError("the turn did not store two items");
            return;
        }
        written = tb_written_bytes();
        cpu = tb_cpu_seconds();
        wall = Clock::now();
        for (const auto& item : *items) {
            if (!raw.insert(item)) {
                state.SkipWithError("raw insert failed");
                return;
            }
        }
        raw_wall.push_back(std::chrono::duration<double>(Clock::now() - wall).count() / 2);
        raw_cpu.push_back((tb_cpu_seconds() - cpu) / 2);
        raw_bytes.push_back((tb_written_bytes() - written) / 2);
    }
    const double tw = tb_median(turn_wall), rw = tb_median(raw_wall), tc = tb_median(turn_cpu), rc = tb_median(raw_cpu);
    state.counters["turn_us/item"] = tw * 1e6;
    state.counters["raw_us/item"] = rw * 1e6;
    state.counters["wall_ratio"] = rw > 0 ? tw / rw : 0.0;
    state.counters["cpu_ratio"] = rc > 0 ? tc / rc : 0.0;
    // What both wrote (the write-ahead log's pages and their headers, and the turn's request to the
    // provider): the share of the ratio that comes from the rows a turn stores, not from their cost.
    const double tb = tb_median(turn_bytes), rb = tb_median(raw_bytes);
    state.counters["turn_written_bytes/item"] = tb;
    state.counters["raw_written_bytes/item"] = rb;
    state.counters["written_ratio"] = rb > 0 ? tb / rb : 0.0;
}
BENCHMARK(BM_SendPerStoredItem)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(301);
// A turn as the store grows with other sessions' compactions: each round one 1-delta turn in a
// store holding 2,000 summaries (about 2 KB of text each, in 100 other sessions) and one in a
// store without any, alternately; the ratio of their median CPU. A turn opens by asking for its
// own thread's latest summary, which must not cost more with every summary stored elsewhere.
void BM_TurnWithStoredSummaries(benchmark::State& state) {
    TbServedTurns served(tb_stream(1, "Hello there, this is the whole answer."));
    if (!served.ok(state)) return;
    TbTurnSetup grown;
    if (!grown.error.empty()) {
        state.SkipWithError(grown.error.c_str());
        return;
    }
    const std::string text(2000, 's');
    for (int s = 0; s < 100; ++s) {
        if (!grown.new_session()) {
            state.SkipWithError(grown.error.c_str());
            return;
        }
        for (int i = 0; i < 20; ++i) {
            kestrune::db::NewSessionSummary summary;
            summary.session_id = grown.session->id;
            summary.thread_id = *grown.session->root_thread_id;
            summary.summary_text = text;
            summary.covered_from_ordinal = 1;
            summary.covered_to_ordinal = i + 1;
            if (!kestrune::db::insert_session_summary(grown.store.pool(), summary)) {
                state.SkipWithError("summary not stored");
                return;
            }
        }
    }
    std::vector<double> fresh_cpu, grown_cpu;
    for (auto _ : state) {
        for (TbTurnSetup* setup : {&served.setup, &grown}) {
            if (!setup->new_session()) {
                state.SkipWithError(setup->error.c_str());
                return;
            }
            const double cpu = tb_cpu_seconds();
            if (auto done = setup->turn(served.client); !done) {
                state.SkipWithError(done.error().message().c_str());
                return;
            }
            (setup == &grown ? grown_cpu : fresh_cpu).push_back(tb_cpu_seconds() - cpu);
        }
    }
    const double f = tb_median(fresh_cpu), g = tb_median(grown_cpu);
    state.counters["fresh_us/turn"] = f * 1e6;
    state.counters["grown_us/turn"] = g * 1e6;
    state.counters["grown_over_fresh"] = f > 0 ? g / f : 0.0;
}
BENCHMARK(BM_TurnWithStoredSummaries)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(201);

// BM_PacedTurnVsCurl: the real binary, headless, streams a 5,000-delta answer that the
// kestrune-fake-provider program paces 1 ms per delta, while one page (a `curl` child) holds
// /events open; before each turn `curl` reads the same paced stream straight from the fake
// provider. Reports the binary's CPU per delta (every thread: provider reader, turn, store, event
// bus, /events writer) over curl's, median of the rounds, and the binary's context switches per
// delta. Every round's text must reach the page whole and in order. With `--baseline-bin`, the
// earlier binary runs the same rounds, alternating with the current one turn by turn:
// `current_over_baseline` is the current binary's median CPU per delta over the baseline's, and
// `_p25`, `_p75` the quartiles of the ratios of the pairs of turns.
constexpr int kPtDeltas = 5000;

std::string pt_piece(int i) {
    return (i % 7 == 0 ? " 数据" : " t") + std::to_string(i);
}

nlohmann::json pt_script() {
    nlohmann::json events = nlohmann::json::array();
    auto chunk = [](const nlohmann::json& delta, const nlohmann::json& finish) {
        return nlohmann::json{
            {"id", "c"},
            {"choices", nlohmann::json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}};
    };
    for (int i = 0; i < kPtDeltas; ++i)
        events.push_back({{"data", chunk({{"content", pt_piece(i)}}, nullptr)}, {"delay_ms", i == 0 ? 0 : 1}});
    events.push_back({{"data", chunk(nlohmann::json::object(), "stop")}, {"delay_ms", 1}});
    events.push_back({{"data",
                       {{"choices", nlohmann::json::array()},
                        {"usage", {{"prompt_tokens", 5}, {"completion_tokens", kPtDeltas}}}}}});
    events.push_back({{"data", "[DONE]"}});
    return nlohmann::json::array({{{"method", "POST"}, {"path", "/v1/chat/completions"}, {"events", events}}});
}

// A child process; its CPU seconds and exit come from the kernel's account once it is reaped.
struct PtChild {
    pid_t pid = 0;
    bool start(std::vector<std::string> args) {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        return posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0;
    }
    // CPU seconds, or a negative number when it failed.
    double wait() {
        int status = 0;
        rusage usage{};
        if (wait4(pid, &status, 0, &usage) != pid) return -1;
        pid = 0;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
        auto sec = [](const timeval& tv) {
            return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
        };
        return sec(usage.ru_utime) + sec(usage.ru_stime);
    }
    ~PtChild() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

// Context switches of the live threads of a process so far.
double pt_context_switches(pid_t pid) {
    double total = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream in(task.path() / "status");
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                total += std::stod(line.substr(line.find(':') + 1));
        }
    }
    return total;
}

// The text of every text delta of one session that the page's stream file holds, in order;
// `completed` tells whether its turn_completed came too.
std::string pt_streamed_text(const std::filesystem::path& file, const std::string& session_id, bool* completed) {
    std::ifstream in(file);
    std::string text;
    *completed = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("data: ", 0) != 0) continue;
        auto event = nlohmann::json::parse(line.substr(6), nullptr, false);
        if (!event.is_object() || event.value("event", "") != "session-event") continue;
        const auto& payload = event["payload"];
        if (payload.value("session_id", "") != session_id) continue;
        if (payload.value("type", "") == "text_delta") text += payload.value("text", "");
        if (payload.value("type", "") == "turn_completed") *completed = true;
    }
    return text;
}

// One binary of the paced benchmark: the running application with its provider and model made,
// and its page holding /events open into a file.
struct PtSide {
    std::unique_ptr<kestrune::test::AppProcess> app;
    std::filesystem::path page_file;
    PtChild page;
    int sessions = 0;
    std::vector<double> curl_cpu, app_cpu, switches;

    // The reply's JSON; discarded (not null: send_message answers null) when the call failed.
    nlohmann::json call(std::string_view command, const nlohmann::json& args) {
        auto reply = app->invoke(command, args.dump(), std::chrono::milliseconds(120000));
        if (!reply || reply->status != 200) return nlohmann::json(nlohmann::json::value_t::discarded);
        return nlohmann::json::parse(reply->body, nullptr, false);
    }

    // Empty when the side is ready, else why not.
    std::string start(const std::string& binary, const std::string& base_url) {
        kestrune::test::AppProcessOptions options;
        options.binary = binary;
        options.env = {{"SPDLOG_LEVEL", "warn"}};
        auto started = kestrune::test::AppProcess::start(options);
        if (!started) return started.error().full_text();
        app = std::move(*started);
        auto provider = call("create_provider", {{"input",
                                                  {{"name", "Fake"},
                                                   {"protocol", "openai"},
                                                   {"base_url", base_url},
                                                   {"api_key", "sk-bench"},
                                                   {"timeout_ms", 60000},
                                                   {"max_retries", 0}}}});
        auto model = provider.is_object() ? call("create_model", {{"input",
                                                                   {{"provider_id", provider["id"]},
                                                                    {"model_key", "fake-model"},
                                                                    {"display_name", "Fake model"},
                                                                    {"endpoint_mode", "chat_completions"}}}})
                                          : nlohmann::json();
        if (!model.is_object()) return "provider or model not made";
        page_file = app->root() / "events.txt";
        if (!page.start({"curl", "-s", "-N", "-o", page_file.string(), "-H", "Authorization: Bearer " + app->token(),
                         app->base_url() + "/events"}))
            return "curl could not hold /events open";
        return {};
    }

    // One round: curl reads the paced stream, then a turn streams it to the page. Empty when the
    // round's figures were taken, else why not.
    std::string round(const std::string& stream_url, const std::string& expected) {
        PtChild reader;
        if (!reader.start({"curl", "-s", "-N", "-o", "/dev/null", "-X", "POST", "-H", "Content-Type: application/json",
                           "-d", R"({"model":"fake-model","stream":true})", stream_url}))
            return "curl did not start";
        const double curl_seconds = reader.wait();
        if (curl_seconds < 0) return "curl did not read the stream";
        auto session = call("create_session", {{"input", {{"title", "Paced " + std::to_string(++sessions)}}}});
        if (!session.is_object()) return "session not made";
        const std::string sid = session["id"];
        const double cpu_before = kestrune::bench::process_cpu_seconds(app->pid());
        const double switches_before = pt_context_switches(app->pid());
        auto sent =
            call("send_message",
                 {{"input", {{"session_id", sid}, {"thread_id", session["root_thread_id"]}, {"content", "go"}}}});
        bool completed = false;
        std::string text;
        for (int i = 0; i < 200 && !completed; ++i) {
            text = pt_streamed_text(page_file, sid, &completed);
            if (!completed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        app_cpu.push_back(kestrune::bench::process_cpu_seconds(app->pid()) - cpu_before);
        switches.push_back(pt_context_switches(app->pid()) - switches_before);
        curl_cpu.push_back(curl_seconds);
        if (sent.is_discarded()) return "send_message failed";
        if (!completed) return "the page never got the turn's end";
        if (text != expected) return "the page got another text: " + text.substr(0, 200);
        return {};
    }
};

void BM_PacedTurnVsCurl(benchmark::State& state) {
    auto fake = kestrune::test::FakeProviderProcess::start(pt_script());
    if (!fake) {
        state.SkipWithError(fake.error().full_text().c_str());
        return;
    }
    std::vector<std::string> binaries{kestrune::bench::kestrune_binary()};
    if (const auto base = kestrune::bench::baseline_binary(); !base.empty()) binaries.push_back(base);
    std::vector<PtSide> sides(binaries.size());
    for (std::size_t i = 0; i < sides.size(); ++i)
        if (auto why = sides[i].start(binaries[i], (*fake)->base_url()); !why.empty()) {
            state.SkipWithError(why.c_str());
            return;
        }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::string expected;
    for (int i = 0; i < kPtDeltas; ++i) expected += pt_piece(i);

    for (auto _ : state) {
        for (auto& side : sides)
            if (auto why = side.round((*fake)->base_url() + "/chat/completions", expected); !why.empty()) {
                state.SkipWithError(why.c_str());
                return;
            }
    }
    using kestrune::bench::median;
    // A ratio of rounds run one right after the other (the machine's load moves between them):
    // the median of the pairs' ratios, with their quartiles.
    const auto report_pairs = [&](const std::string& name, const std::vector<double>& ours,
                                  const std::vector<double>& theirs) {
        const auto ratios = kestrune::bench::paired_ratios(ours, theirs);
        state.counters[name] = median(ratios);
        state.counters[name + "_p25"] = kestrune::bench::quantile(ratios, 0.25);
        state.counters[name + "_p75"] = kestrune::bench::quantile(ratios, 0.75);
    };
    const auto report = [&](const PtSide& side, const std::string& app) {
        state.counters[app + "_cpu_us/delta"] = median(side.app_cpu) * 1e6 / kPtDeltas;
        state.counters[app + "_curl_cpu_us/delta"] = median(side.curl_cpu) * 1e6 / kPtDeltas;
        // Each turn over the curl read of the same stream just before it.
        report_pairs(app + "_over_curl", side.app_cpu, side.curl_cpu);
        state.counters[app + "_switches/delta"] = median(side.switches) / kPtDeltas;
    };
    report(sides[0], "app");
    if (sides.size() < 2) return;
    report(sides[1], "baseline");
    report_pairs("current_over_baseline", sides[0].app_cpu, sides[1].app_cpu);
}
BENCHMARK(BM_PacedTurnVsCurl)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(11);

}  // namespace

// The turns run in this process, so it takes the heap settings the application sets for itself
// at start; the raw inserts beside them run under the same settings.
int main(int argc, char** argv) {
    kestrune::core::tune_allocator();
    return kestrune::bench::run_benchmarks(argc, argv);
}
