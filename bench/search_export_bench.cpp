// Item search and session export on a store of 10,000 sessions and 1,000,000 items, one of the
// sessions holding 100,000 of them (the store is written in one bulk transaction). Both run as
// the commands do, through the dispatcher.
//
// search_session_items: a term found nowhere (a full scan), a common term (the newest 50) and a
// term found nowhere within the 100,000-item session; next to each, the sqlite3 command-line tool
// runs the same statement with the same bound values on the same file, and its own statement
// time (".timer") is the baseline: counters sqlite3_ms and ratio (ours / sqlite3's).
// export_session of the 100,000-item session in both formats: time, the document's size and the
// peak resident memory the call added (counters doc_mb, peak_mb, peak_per_doc).
//
// KESTRUNE_BENCH_ITEMS overrides the item count (sessions and the big session scale with it).
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_session_commands.hpp"
#include "bench_store.hpp"
#include "core/uuid.hpp"
#include "db/pool.hpp"
#include "db/repository/item.hpp"
#include "desktop/commands/sessions.hpp"
#include "desktop/dispatcher.hpp"
#include "desktop/event_bus.hpp"
#include "desktop/state.hpp"
#include "platform/process.hpp"
#include "support/temp_dir.hpp"

namespace db = kestrune::db;
namespace core = kestrune::core;
namespace desktop = kestrune::desktop;
namespace process = kestrune::platform::process;
using nlohmann::json;

namespace {

constexpr std::string_view kAbsentTerm = "zqxjvw";
constexpr std::string_view kCommonTerm = "status";

int64_t total_items() {
    return kestrune::bench::env_count("KESTRUNE_BENCH_ITEMS", 10'000, 1'000'000);
}

// A few sentences of chat-like text; every other one holds the common term.
constexpr std::array<std::string_view, 6> kSentences{
    "Could you check the status of the nightly build and tell me what failed?",
    "The parser now accepts trailing commas in arrays, and the tests cover the new cases.",
    "Status: the migration finished in 42 seconds with no warnings on the staging copy.",
    "Here is the plan: read the config, validate every entry, then write the summary file.",
    "I looked at the logs; the status page timed out twice between 02:00 and 02:15 UTC.",
    "Renamed the helper, moved its tests next to it and updated the three call sites.",
};

struct SearchStore : kestrune::bench::BenchStore {
    std::string big_session_id;
    int64_t big_session_items = 0;

    SearchStore() : BenchStore("kestrune-search-bench") {
        if (!pool) return;
        if (auto filled = fill(); !filled) error = filled.error().full_text();
    }

    // Sessions, their root threads, one turn each and the items, in one transaction. The first
    // session takes a tenth of the items and the others share the rest; each session's items are
    // written together (as a conversation grows), times rising across the whole store. The
    // building connection gets a large page cache for the transaction only, so the measured
    // reads run with the store's usual cache, as the sqlite3 tool's do.
    core::Status fill() {
        const int64_t items = total_items();
        const int64_t sessions = std::max<int64_t>(10, items / 100);
        big_session_items = items / 10;
        return pool->write([&](db::Conn& c) -> core::Status {
            TRY(c.exec_script("PRAGMA cache_size = -524288"));
            auto filled = fill_on(c, items, sessions);
            TRY(c.exec_script("PRAGMA cache_size = -2000"));
            return filled;
        });
    }

    core::Status fill_on(db::Conn& c, int64_t items, int64_t sessions) {
        int64_t now = 1'700'000'000'000;
        int64_t n = 0;
        const int64_t rest = items - big_session_items;
        for (int64_t s = 0; s < sessions; ++s) {
            const std::string session = core::new_uuid_v7(), thread = core::new_uuid_v7(), turn = core::new_uuid_v7();
            TRY(kestrune::bench::insert_session_thread_turn(c, session, thread, turn, "Session " + std::to_string(s), now));
            if (s == 0) big_session_id = session;
            const int64_t count = s == 0 ? big_session_items
                                         : rest / (sessions - 1) + (s <= rest % (sessions - 1) ? 1 : 0);
            for (int64_t ordinal = 1; ordinal <= count; ++ordinal, ++n) {
                const std::string content =
                    json{{"text", "Item " + std::to_string(n) + ". " +
                                      std::string(kSentences[static_cast<std::size_t>(n % kSentences.size())])}}
                        .dump();
                ++now;
                TRY(c.execute("INSERT INTO items (id, session_id, thread_id, turn_id, ordinal, kind, role, phase, "
                              "status, content_json, created_at_ms, updated_at_ms) VALUES (?, ?, ?, ?, ?, 'message', "
                              "?, 'none', 'completed', ?, ?, ?)",
                              {core::new_uuid_v7(), session, thread, turn, ordinal, n % 2 == 0 ? "user" : "assistant",
                               content, now, now}));
            }
        }
        return core::ok();
    }
};

SearchStore& store() {
    static SearchStore s;
    return s;
}

kestrune::bench::SessionCommands& commands() {
    static kestrune::bench::SessionCommands c(store().pool);
    return c;
}

// An SQL literal of a text.
std::string sql_literal(std::string_view text) {
    std::string out = "'";
    for (char ch : text) {
        out += ch;
        if (ch == '\'') out += '\'';
    }
    return out + "'";
}

// Runs `sql` once in the sqlite3 tool with the values bound to ?1, ?2...; gives the tool's own
// wall-clock time of the statement in milliseconds and the number of rows it printed.
core::Result<std::pair<double, int64_t>> sqlite3_statement(const std::vector<std::string>& values,
                                                           std::string_view sql) {
    std::string script = ".timer on\n";
    for (std::size_t i = 0; i < values.size(); ++i) {
        script += ".parameter set ?" + std::to_string(i + 1) + " " + values[i] + "\n";
    }
    script += std::string(sql) + ";\n";
    const auto timed = TRY(kestrune::bench::sqlite3_timed(store().path, std::move(script)));
    const int64_t rows = std::count(timed.output.begin(), timed.output.end(), '\n');
    return std::pair<double, int64_t>{timed.ms, rows};
}

enum Scenario { kAbsent = 0, kCommon = 1, kInSession = 2 };

void BM_SearchSessionItems(benchmark::State& state) {
    auto& s = store();
    if (const std::string missing = kestrune::bench::sqlite3_yardstick_missing(s); !missing.empty()) {
        state.SkipWithError(missing.c_str());
        return;
    }
    const auto scenario = static_cast<Scenario>(state.range(0));
    json args = {{"query", std::string(scenario == kCommon ? kCommonTerm : kAbsentTerm)}};
    std::vector<std::string> values;
    std::string_view sql = db::kSearchItemsSql;
    if (scenario == kInSession) {
        args["sessionId"] = s.big_session_id;
        values.push_back(sql_literal(s.big_session_id));
        sql = db::kSearchSessionItemsSql;
    }
    values.push_back(sql_literal("%" + args["query"].get<std::string>() + "%"));
    values.push_back("50");
    const std::size_t expected = scenario == kCommon ? 50 : 0;

    auto& cmd = commands();
    double ours_ms = 0;
    double theirs_ms = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto reply = cmd.call("search_session_items", args);
        ours_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        if (!reply.ok || json::parse(reply.value_json).size() != expected) {
            state.SkipWithError(reply.ok ? "unexpected hit count" : reply.error.c_str());
            return;
        }
        state.PauseTiming();
        auto baseline = sqlite3_statement(values, sql);
        state.ResumeTiming();
        if (!baseline || baseline->second != static_cast<int64_t>(expected)) {
            state.SkipWithError(baseline ? "sqlite3 printed an unexpected row count"
                                         : baseline.error().full_text().c_str());
            return;
        }
        theirs_ms += baseline->first;
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["ms"] = ours_ms / n;
    state.counters["sqlite3_ms"] = theirs_ms / n;
    state.counters["ratio"] = theirs_ms > 0 ? ours_ms / theirs_ms : 0;
    state.counters["items"] = static_cast<double>(total_items());
}
BENCHMARK(BM_SearchSessionItems)
    ->ArgName("absent_common_insession")
    ->Arg(kAbsent)
    ->Arg(kCommon)
    ->Arg(kInSession)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

// Resident memory figures of this process in bytes: "VmRSS" or "VmHWM" (the peak).
int64_t proc_status_bytes(std::string_view key) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
            return std::atoll(line.c_str() + key.size() + 1) * 1024;
        }
    }
    return -1;
}

// Starts a new peak at the current resident size; false when the kernel refuses.
bool reset_peak() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    out.flush();
    return static_cast<bool>(out);
}

void BM_ExportSession(benchmark::State& state) {
    auto& s = store();
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    const std::string format = state.range(0) == 0 ? "markdown" : "json";
    const json args = {{"sessionId", s.big_session_id}, {"format", format}};
    auto& cmd = commands();
    int64_t peak = 0;
    std::size_t doc_bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        malloc_trim(0);
        const bool measured = reset_peak();
        const int64_t before = proc_status_bytes("VmRSS");
        state.ResumeTiming();
        auto reply = cmd.call("export_session", args);
        state.PauseTiming();
        if (measured) peak = std::max(peak, proc_status_bytes("VmHWM") - before);
        if (!reply.ok) {
            state.SkipWithError(reply.error.c_str());
            return;
        }
        doc_bytes = json::parse(reply.value_json).get_ref<const std::string&>().size();
        state.ResumeTiming();
    }
    constexpr double kMiB = 1024.0 * 1024.0;
    state.counters["doc_mb"] = static_cast<double>(doc_bytes) / kMiB;
    state.counters["peak_mb"] = static_cast<double>(peak) / kMiB;
    state.counters["peak_per_doc"] = doc_bytes ? static_cast<double>(peak) / static_cast<double>(doc_bytes) : 0;
    state.counters["session_items"] = static_cast<double>(s.big_session_items);
}
BENCHMARK(BM_ExportSession)->ArgName("json")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
