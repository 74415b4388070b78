// What opening a long session and exporting it cost against a short one, on one store holding a
// 202-item session and a 20,000-item session (two items and one agent run with a usage record per
// turn, as a chat builds them). Both run as the commands do, through the dispatcher.
//
// BM_OpenLongVsShort: the session view's opening reads, the newest page of 100 items and the usage
// of that page's turns, for the long session over the short one, rounds alternating, medians:
// long_over_short (aim: about 1, flat). Beside it, in the same rounds, the usage of every turn of
// the thread (list_turn_usages without a list, what the view asked for before):
// all_turns_long_over_short, and each reply's size.
//
// BM_ExportLongVsShort/json: export_session to a file, long over short, rounds alternating:
// time_over_items (the time ratio over the item ratio; aim: about 1, linear) and the peak resident
// growth of each (aim: flat: the long export's peak about the short one's). Beside it, the same
// long export answered as one text (no path): text_ms and text_peak_mib.
//
// KESTRUNE_BENCH_LONG_ITEMS overrides the long session's item count.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "bench_stats.hpp"
#include "bench_session_commands.hpp"
#include "bench_store.hpp"
#include "core/uuid.hpp"
#include "db/pool.hpp"
#include "desktop/commands/sessions.hpp"
#include "desktop/dispatcher.hpp"
#include "desktop/event_bus.hpp"
#include "desktop/state.hpp"

namespace db = kestrune::db;
namespace core = kestrune::core;
namespace desktop = kestrune::desktop;
namespace bench = kestrune::bench;
using nlohmann::json;

namespace {

constexpr int64_t kShortItems = 202;
constexpr int kPage = 100;

int64_t long_items() {
    return bench::env_count("KESTRUNE_BENCH_LONG_ITEMS", 1'000, 20'000);
}

struct Conversation {
    std::string session_id;
    std::string thread_id;
    int64_t items = 0;
};

struct OpenStore : bench::BenchStore {
    Conversation small, big;

    OpenStore() : BenchStore("kestrune-session-open-bench") {
        if (!pool) return;
        auto filled = pool->write([&](db::Conn& c) -> core::Status {
            TRY(c.exec_script("PRAGMA cache_size = -262144"));
            small = TRY(fill(c, kShortItems, "Short"));
            big = TRY(fill(c, long_items(), "Long"));
            TRY(c.exec_script("PRAGMA cache_size = -2000"));
            return core::ok();
        });
        if (!filled) error = filled.error().full_text();
    }

    // A session whose root thread holds `items` items: per turn a user question and an answer,
    // one agent run and one usage record.
    static core::Result<Conversation> fill(db::Conn& c, int64_t items, const std::string& title) {
        Conversation out{core::new_uuid_v7(), core::new_uuid_v7(), items};
        int64_t now = 1'700'000'000'000;
        TRY(
            c.execute("INSERT INTO sessions (id, root_thread_id, title, status, created_at_ms, updated_at_ms, "
                      "recency_at_ms) VALUES (?, ?, ?, 'idle', ?, ?, ?)",
                      {out.session_id, out.thread_id, title, now, now, now}));
        TRY(
            c.execute("INSERT INTO threads (id, session_id, kind, status, history_mode, created_at_ms, "
                      "updated_at_ms, recency_at_ms) VALUES (?, ?, 'root', 'completed', 'paginated', ?, ?, ?)",
                      {out.thread_id, out.session_id, now, now, now}));
        std::string turn;
        for (int64_t ordinal = 1; ordinal <= items; ++ordinal) {
            ++now;
            const bool question = ordinal % 2 == 1;
            if (question) {
                turn = core::new_uuid_v7();
                const std::string run = core::new_uuid_v7();
                TRY(
                    c.execute("INSERT INTO turns (id, thread_id, ordinal, status, started_at_ms, completed_at_ms, "
                              "duration_ms) VALUES (?, ?, ?, 'completed', ?, ?, 1200)",
                              {turn, out.thread_id, (ordinal + 1) / 2, now, now + 1200}));
                TRY(
                    c.execute("INSERT INTO agent_runs (id, thread_id, turn_id, status, started_at_ms) "
                              "VALUES (?, ?, ?, 'completed', ?)",
                              {run, out.thread_id, turn, now}));
                TRY(
                    c.execute("INSERT INTO usage_records (id, session_id, thread_id, run_id, provider_id, model_id, "
                              "input_tokens, output_tokens, recorded_at_ms) VALUES (?, ?, ?, ?, 'p', 'm', ?, ?, ?)",
                              {core::new_uuid_v7(), out.session_id, out.thread_id, run, 1000 + ordinal, 200, now}));
            }
            const std::string text = question ? "Could you check why the nightly build failed, and fix it?"
                                              : "The linker ran out of memory on the test target; I split the "
                                                "unity batches and the build passes again.";
            TRY(
                c.execute("INSERT INTO items (id, session_id, thread_id, turn_id, ordinal, kind, role, phase, "
                          "status, content_json, created_at_ms, updated_at_ms) VALUES (?, ?, ?, ?, ?, 'message', ?, "
                          "'none', 'completed', ?, ?, ?)",
                          {core::new_uuid_v7(), out.session_id, out.thread_id, turn, ordinal,
                           question ? "user" : "assistant", json{{"text", text}}.dump(), now, now}));
        }
        return out;
    }
};

OpenStore& store() {
    static OpenStore s;
    return s;
}

kestrune::bench::SessionCommands& commands() {
    static kestrune::bench::SessionCommands c(store().pool);
    return c;
}

double ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

struct OpenRound {
    double open_ms = 0;
    double all_turns_ms = 0;
    std::size_t usage_bytes = 0;
    std::size_t all_turns_bytes = 0;
    std::string error;
};

// The view's opening reads of one session, then the whole thread's usage as the view read it before.
OpenRound open_round(const Conversation& c) {
    OpenRound out;
    auto& cmd = commands();
    const auto start = std::chrono::steady_clock::now();
    auto page = cmd.call("list_latest_items", {{"threadId", c.thread_id}, {"limit", kPage}});
    if (!page.ok) return {.error = page.error};
    json turn_ids = json::array();
    std::string last;
    for (const auto& item : json::parse(page.value_json)) {
        const std::string turn = item["turn_id"];
        if (turn != last) turn_ids.push_back(turn);
        last = turn;
    }
    auto usage = cmd.call("list_turn_usages", {{"threadId", c.thread_id}, {"turnIds", turn_ids}});
    out.open_ms = ms_since(start);
    if (!usage.ok) return {.error = usage.error};
    out.usage_bytes = usage.value_json.size();

    const auto all_start = std::chrono::steady_clock::now();
    auto all = cmd.call("list_turn_usages", {{"threadId", c.thread_id}});
    out.all_turns_ms = ms_since(all_start);
    if (!all.ok) return {.error = all.error};
    out.all_turns_bytes = all.value_json.size();
    return out;
}

void BM_OpenLongVsShort(benchmark::State& state) {
    auto& s = store();
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    std::vector<double> open_small, open_big, all_small, all_big;
    OpenRound last_small, last_big;
    for (auto _ : state) {
        for (int round = 0; round < 31; ++round) {
            last_small = open_round(s.small);
            last_big = open_round(s.big);
            if (!last_small.error.empty() || !last_big.error.empty()) {
                state.SkipWithError((last_small.error + last_big.error).c_str());
                return;
            }
            open_small.push_back(last_small.open_ms);
            open_big.push_back(last_big.open_ms);
            all_small.push_back(last_small.all_turns_ms);
            all_big.push_back(last_big.all_turns_ms);
        }
    }
    const double os = bench::median(open_small), ob = bench::median(open_big);
    const double as = bench::median(all_small), ab = bench::median(all_big);
    state.counters["open_ms_short"] = os;
    state.counters["open_ms_long"] = ob;
    state.counters["long_over_short"] = os > 0 ? ob / os : 0;
    state.counters["usage_bytes_long"] = static_cast<double>(last_big.usage_bytes);
    state.counters["all_turns_ms_long"] = ab;
    state.counters["all_turns_long_over_short"] = as > 0 ? ab / as : 0;
    state.counters["all_turns_bytes_long"] = static_cast<double>(last_big.all_turns_bytes);
    state.counters["items_long_over_short"] = static_cast<double>(s.big.items) / static_cast<double>(s.small.items);
}
BENCHMARK(BM_OpenLongVsShort)->Iterations(1)->Unit(benchmark::kMillisecond);

struct ExportRound {
    double ms = 0;
    int64_t peak = 0;
    std::string error;
};

// One export of the session, to `path` when given, else as the reply's text; its time and how far
// it raised the process's peak resident size.
ExportRound export_round(const Conversation& c, const std::string& format, const std::string& path) {
    malloc_trim(0);
    const bool measured = bench::reset_peak();
    const int64_t before = bench::proc_status_bytes("VmRSS");
    json args = {{"sessionId", c.session_id}, {"format", format}};
    if (!path.empty()) args["path"] = path;
    const auto start = std::chrono::steady_clock::now();
    auto reply = commands().call("export_session", args);
    ExportRound out;
    out.ms = ms_since(start);
    if (measured) out.peak = bench::proc_status_bytes("VmHWM") - before;
    if (!reply.ok) out.error = reply.error;
    return out;
}

void BM_ExportLongVsShort(benchmark::State& state) {
    auto& s = store();
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    const std::string format = state.range(0) == 0 ? "markdown" : "json";
    const std::string path = (s.dir.path() / ("export." + format)).string();
    std::vector<double> small_ms, big_ms, text_ms, small_peak, big_peak, text_peak;
    for (auto _ : state) {
        for (int round = 0; round < 7; ++round) {
            const auto a = export_round(s.small, format, path);
            const auto b = export_round(s.big, format, path);
            const auto t = export_round(s.big, format, "");
            if (!a.error.empty() || !b.error.empty() || !t.error.empty()) {
                state.SkipWithError((a.error + b.error + t.error).c_str());
                return;
            }
            small_ms.push_back(a.ms);
            big_ms.push_back(b.ms);
            text_ms.push_back(t.ms);
            small_peak.push_back(static_cast<double>(a.peak));
            big_peak.push_back(static_cast<double>(b.peak));
            text_peak.push_back(static_cast<double>(t.peak));
        }
    }
    constexpr double kMiB = 1024.0 * 1024.0;
    const double items = static_cast<double>(s.big.items) / static_cast<double>(s.small.items);
    const double sm = bench::median(small_ms), bm = bench::median(big_ms);
    state.counters["file_ms_short"] = sm;
    state.counters["file_ms_long"] = bm;
    state.counters["time_over_items"] = sm > 0 ? bm / sm / items : 0;
    state.counters["peak_mib_short"] = bench::median(small_peak) / kMiB;
    state.counters["peak_mib_long"] = bench::median(big_peak) / kMiB;
    state.counters["text_ms_long"] = bench::median(text_ms);
    state.counters["text_peak_mib_long"] = bench::median(text_peak) / kMiB;
    std::error_code ec;
    state.counters["doc_mib_long"] = static_cast<double>(std::filesystem::file_size(path, ec)) / kMiB;
}
BENCHMARK(BM_ExportLongVsShort)->ArgName("json")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
