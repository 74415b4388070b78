// Start-up cost of the real binary started headless: the time from process start to the first
// answered command, and the resident memory once it is idle, with an empty data root and with a
// store holding 10,000 sessions. Reported as manual time (seconds) and an rss_kib counter.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "support/app_process.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using kestrune::test::AppProcess;
using kestrune::test::AppProcessOptions;

std::string startup_bench_binary() {
    if (const char* env = std::getenv("KESTRUNE_BIN"); env && *env) return env;
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    return (exe.parent_path().parent_path() / "src" / "desktop" / "kestrune").string();
}

long resident_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// Starts the binary once to create the store, then fills it with `sessions` sessions.
bool prepare_root(const fs::path& root, int sessions) {
    AppProcessOptions options;
    options.binary = startup_bench_binary();
    options.root = root;
    auto app = AppProcess::start(options);
    if (!app) return false;
    (*app)->stop();
    if (sessions == 0) return true;
    sqlite3* db = nullptr;
    const auto path = root / "home" / ".Kestrune" / "kestrune.sqlite3";
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return false;
    const std::string sql =
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(sessions) +
        ") INSERT INTO sessions (id, title, created_at_ms, updated_at_ms, recency_at_ms) "
        "SELECT printf('0190a000-0000-7000-8000-%012d', i), printf('Session %d', i), i, i, i FROM n";
    const bool ok = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

void BM_StartToFirstCommand(benchmark::State& state) {
    kestrune::test::TempDir root("kestrune-startup-bench");
    if (!prepare_root(root.path(), static_cast<int>(state.range(0)))) {
        state.SkipWithError("could not prepare the data root");
        return;
    }
    long rss = 0;
    for (auto _ : state) {
        AppProcessOptions options;
        options.binary = startup_bench_binary();
        options.root = root.path();
        const auto begin = std::chrono::steady_clock::now();
        auto app = AppProcess::start(options);
        if (!app) {
            state.SkipWithError(app.error().full_text().c_str());
            return;
        }
        auto reply = (*app)->invoke("get_startup_health", "{}");
        const auto end = std::chrono::steady_clock::now();
        if (!reply || reply->status != 200) {
            state.SkipWithError("get_startup_health did not answer");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(end - begin).count());
        // Idle: nothing asked for a while.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        rss = resident_kib((*app)->pid());
        (*app)->stop();
    }
    state.counters["rss_kib"] = static_cast<double>(rss);
}

BENCHMARK(BM_StartToFirstCommand)->Arg(0)->Arg(10000)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
