// search_content over a generated tree of 50,000 searched files (depth up to 8, mostly ASCII
// source-like lines with some Greek and Cyrillic ones, 100 files holding the needle) next to
// ripgrep on the same tree with the same query: fixed string case-sensitive, case-insensitive and
// regular expression; ripgrep single-threaded (-j1) and on all cores. Each runs with the
// interface's limit of 200 rows (more than the tree's matches, so the whole tree is read) and
// with a query that matches nothing. KESTRUNE_BENCH_FILES overrides the file count.
// BM_SearchContentVsRipgrep is the yardstick: rounds alternating between search_content and
// ripgrep on all cores (the way a user runs it), the median wall time of each, and their ratio.
// BM_SearchCommandSyscallsPerFile/files_per_folder/names: the real binary's `search_content`
// command (names:0) or `search_files` (names:1, a name that no file has, so the whole tree is
// walked) over the bridge on a source-like tree of 250 folders of 20 files (5,000) or of 10,
// against the binary given with `--baseline-bin` in the same run: system calls per file of the
// tree over all the binary's threads, and the time of a search over the baseline's.
#include <benchmark/benchmark.h>

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_app.hpp"
#include "platform/process.hpp"
#include "support/temp_dir.hpp"
#include "support/workspace_root.hpp"
#include "tools/workspace_search.hpp"

namespace fs = std::filesystem;
namespace tools = kestrune::tools;
namespace process = kestrune::platform::process;
using kestrune::bench::median;

namespace {

constexpr int kNeedleFiles = 100;
constexpr const char* kExtensions[] = {"rs", "ts", "py", "md", "txt", "go", "json"};

int file_count() {
    if (const char* env = std::getenv("KESTRUNE_BENCH_FILES")) return std::max(1000, std::atoi(env));
    return 50'000;
}

struct Tree {
    kestrune::test::TempDir dir{"kestrune-workspace-search-bench"};
    int files = 0;
    explicit Tree(int count) {
        files = count;
        const int every = files / kNeedleFiles;
        for (int i = 0; i < files; ++i) {
            // Folders of depth 1 to 8: the path of i's digits, cut to a depth from i.
            fs::path folder = dir.path();
            const int depth = 1 + i % 8;
            int n = i / 8;
            for (int d = 0; d < depth; ++d, n /= 5) folder /= "p" + std::to_string(n % 5);
            fs::create_directories(folder);
            std::string text;
            for (int line = 0; line < 40; ++line) {
                if (line % 10 == 3) {
                    text += "    // Σημείωση: καθαρισμός και Проверка значения " + std::to_string(line) + "\n";
                } else {
                    text += "    let value_" + std::to_string(line) + " = compute(input, " + std::to_string(i) +
                            ", \"Some Mixed Case Text\");\n";
                }
            }
            if (i % every == 0) text += "    needleWord(" + std::to_string(i) + ");\n";
            std::ofstream(folder / ("f" + std::to_string(i) + "." + kExtensions[i % 7]), std::ios::binary) << text;
        }
    }
};

Tree& tree() {
    static Tree t(file_count());
    return t;
}

// A tree of `count` files of the same shape, made once per count for the whole run.
const Tree& tree_of(int count) {
    static std::map<int, std::unique_ptr<Tree>> trees;
    auto& slot = trees[count];
    if (!slot) slot = std::make_unique<Tree>(count);
    return *slot;
}

struct Query {
    const char* query;
    bool case_sensitive;
    bool regex;
};

// Ids of the benchmarks' args: 0 fixed, 1 case-insensitive, 2 regex; then hit or miss.
Query query_of(int kind, bool miss) {
    switch (kind) {
        case 0:
            return {miss ? "zqxNotThere" : "needleWord", true, false};
        case 1:
            return {miss ? "ZQXNOTTHERE" : "NEEDLEWORD", false, false};
        default:
            return {miss ? "zqx[0-9]+NotThere" : "needle[A-Z]ord\\(", false, true};
    }
}

void BM_SearchContent(benchmark::State& state) {
    const auto q = query_of(static_cast<int>(state.range(0)), state.range(1) != 0);
    tools::SearchOptions options;
    options.case_sensitive = q.case_sensitive;
    options.regex = q.regex;
    std::size_t rows = 0;
    const tools::WorkspaceRoot root = kestrune::test::workspace_root_at(tree().dir.path());
    for (auto _ : state) {
        auto out = tools::search_content(root, q.query, 200, options);
        if (!out) {
            state.SkipWithError(out.error().message().c_str());
            return;
        }
        rows = out->size();
    }
    state.counters["rows"] = static_cast<double>(rows);
    state.counters["files"] = tree().files;
}

process::Spec ripgrep_spec(const Query& q, bool one_thread) {
    process::Spec spec;
    spec.program = "rg";
    spec.args = {"--no-ignore", "--no-messages", "-n"};
    if (one_thread) spec.args.push_back("-j1");
    if (!q.regex) spec.args.push_back("-F");
    if (!q.case_sensitive) spec.args.push_back("-i");
    spec.args.push_back("-e");
    spec.args.push_back(q.query);
    spec.args.push_back(tree().dir.path().string());
    return spec;
}

// range(2): 1 for -j1, 0 for all cores.
void BM_Ripgrep(benchmark::State& state) {
    if (!process::find_in_path("rg")) {
        state.SkipWithError("rg not installed");
        return;
    }
    const auto q = query_of(static_cast<int>(state.range(0)), state.range(1) != 0);
    const process::Spec spec = ripgrep_spec(q, state.range(2) != 0);
    std::size_t rows = 0;
    for (auto _ : state) {
        auto out = process::run(spec);
        if (!out) {
            state.SkipWithError(out.error().message().c_str());
            return;
        }
        rows = static_cast<std::size_t>(std::count(out->stdout.begin(), out->stdout.end(), '\n'));
    }
    state.counters["rows"] = static_cast<double>(rows);
}

void BM_SearchContentVsRipgrep(benchmark::State& state) {
    if (!process::find_in_path("rg")) {
        state.SkipWithError("rg not installed");
        return;
    }
    const auto q = query_of(static_cast<int>(state.range(0)), false);
    tools::SearchOptions options;
    options.case_sensitive = q.case_sensitive;
    options.regex = q.regex;
    const process::Spec spec = ripgrep_spec(q, false);
    const tools::WorkspaceRoot root = kestrune::test::workspace_root_at(tree().dir.path());
    // A first read of each, so both rounds find the tree in the page cache.
    benchmark::DoNotOptimize(tools::search_content(root, q.query, 200, options));
    benchmark::DoNotOptimize(process::run(spec));
    for (auto _ : state) {
        std::vector<double> ours;
        std::vector<double> theirs;
        for (int round = 0; round < 7; ++round) {
            auto start = std::chrono::steady_clock::now();
            auto out = tools::search_content(root, q.query, 200, options);
            ours.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
            if (!out) return state.SkipWithError(out.error().message().c_str());
            start = std::chrono::steady_clock::now();
            auto rg = process::run(spec);
            theirs.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
            if (!rg) return state.SkipWithError(rg.error().message().c_str());
        }
        state.counters["search_ms"] = median(ours) * 1e3;
        state.counters["rg_ms"] = median(theirs) * 1e3;
        state.counters["search_over_rg"] = median(ours) / median(theirs);
    }
}

// A source-like tree: 25 top folders of 10 folders each, `per_folder` files in each of these 250
// (a project's own sources hold 10 to 25 files a folder), every 50th holding the needle; every
// file is of a searched kind.
struct SourceTree {
    kestrune::test::TempDir dir{"kestrune-search-syscalls-bench"};
    int files = 0;
    int needles = 0;
    explicit SourceTree(int per_folder) {
        for (int top = 0; top < 25; ++top) {
            for (int sub = 0; sub < 10; ++sub) {
                const fs::path folder = dir.path() / ("mod" + std::to_string(top)) / ("part" + std::to_string(sub));
                fs::create_directories(folder);
                for (int f = 0; f < per_folder; ++f, ++files) {
                    std::string text;
                    for (int line = 0; line < 40; ++line)
                        text += "    let value_" + std::to_string(line) + " = compute(input, " + std::to_string(files) +
                                ", \"Some Mixed Case Text\");\n";
                    if (files % 50 == 0) {
                        text += "    needleWord(" + std::to_string(files) + ");\n";
                        ++needles;
                    }
                    std::ofstream(folder / ("f" + std::to_string(f) + "." + kExtensions[files % 7]),
                                  std::ios::binary)
                        << text;
                }
            }
        }
    }
};

// Each call a search spends is reported by name when it comes to at least this much per file.
constexpr double kReportedPerFile = 0.005;

// Rounds alternate between the binaries (A B A B…). A syscall round counts the binary's system
// calls (strace -f -c attached to it, the same binary left idle for as long taken off) during one
// search of the whole tree (limit 200, more rows than the tree holds); a time round times one
// search through the bridge, the tree in the page cache. Both binaries must give the same rows,
// one per needle (none for the names).
void BM_SearchCommandSyscallsPerFile(benchmark::State& state) {
    const SourceTree source(static_cast<int>(state.range(0)));
    const bool names = state.range(1) != 0;
    const char* command = names ? "search_files" : "search_content";
    const int expected_rows = names ? 0 : source.needles;
    auto all = kestrune::bench::contestants();
    if (!kestrune::bench::start_all(state, all)) return;
    const std::string args =
        nlohmann::json{{"rootPath", source.dir.path().string()}, {"query", "needleWord"}, {"maxResults", 200}}.dump();
    const auto search = [&](const kestrune::test::AppProcess& app) -> std::optional<nlohmann::json> {
        auto reply = app.invoke(command, args);
        if (!reply || reply->status != 200) return std::nullopt;
        auto rows = nlohmann::json::parse(reply->body, nullptr, false);
        if (!rows.is_array()) return std::nullopt;
        return rows;
    };
    std::vector<nlohmann::json> first(all.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
        auto rows = search(*all[i].app);
        if (!rows || static_cast<int>(rows->size()) != expected_rows)
            return state.SkipWithError((all[i].name + ": the search failed or missed a needle").c_str());
        first[i] = std::move(*rows);
    }
    if (all.size() > 1 && first[0] != first[1]) return state.SkipWithError("the binaries found different rows");

    constexpr int kSyscallRounds = 5;
    constexpr int kTimeRounds = 21;
    const double files = source.files;
    std::vector<std::vector<double>> per_file(all.size()), seconds(all.size());
    std::vector<std::map<std::string, std::vector<double>>> by_call(all.size());
    for (auto _ : state) {
        for (int round = 0; round < kSyscallRounds; ++round)
            for (std::size_t i = 0; i < all.size(); ++i) {
                const auto& app = *all[i].app;
                bool found = false;
                std::chrono::steady_clock::duration span{};
                const auto busy = kestrune::bench::syscalls_during(app.pid(), [&] {
                    const auto began = std::chrono::steady_clock::now();
                    found = search(app).has_value();
                    span = std::chrono::steady_clock::now() - began;
                });
                const auto idle =
                    kestrune::bench::syscalls_during(app.pid(), [&] { std::this_thread::sleep_for(span); });
                if (!found || busy.total < 0 || idle.total < 0)
                    return state.SkipWithError((all[i].name + ": a search failed or strace could not attach").c_str());
                per_file[i].push_back(static_cast<double>(busy.total - idle.total) / files);
                for (const auto& [name, calls] : busy.by_name)
                    by_call[i][name].push_back(static_cast<double>(calls - idle.of(name)) / files);
            }
        for (int round = 0; round < kTimeRounds; ++round)
            for (std::size_t i = 0; i < all.size(); ++i) {
                const auto began = std::chrono::steady_clock::now();
                if (!search(*all[i].app)) return state.SkipWithError((all[i].name + ": a search failed").c_str());
                seconds[i].push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
            }
    }
    kestrune::bench::report_medians(state, all, "syscalls_per_file", per_file, 1, "syscalls_over_baseline");
    for (std::size_t i = 0; i < all.size(); ++i) {
        state.counters[all[i].name + "_syscalls_per_file_p25"] = kestrune::bench::quantile(per_file[i], 0.25);
        state.counters[all[i].name + "_syscalls_per_file_p75"] = kestrune::bench::quantile(per_file[i], 0.75);
        for (auto& [name, values] : by_call[i]) {
            values.resize(kSyscallRounds, 0.0);  // a round where the call was not made counts as none
            if (median(values) >= kReportedPerFile)
                state.counters[all[i].name + "_" + name + "_per_file"] = median(values);
        }
    }
    kestrune::bench::report_medians(state, all, "search_ms", seconds, 1e3, "time_over_baseline");
    state.counters["files"] = files;
}

// The cores this process may run on, the first `count` of them kept in `out`; false when fewer
// are allowed.
bool first_cores(int count, cpu_set_t& out) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return false;
    CPU_ZERO(&out);
    int kept = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && kept < count; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed)) continue;
        CPU_SET(cpu, &out);
        ++kept;
    }
    return kept == count;
}

// search_content through the real binary's bridge, as the search panel asks it (the query in
// lower case, not case-sensitive, limit 200), against the baseline binary in the same run, each
// binary pinned to the same `cores` processors from its start (as `taskset` would: its threads and
// its own count of usable cores follow the mask), rounds alternating. Query 0 is found in 100 files
// (the whole tree is read); query 1 is on every file's lines (the search ends at 200 rows). Both
// binaries must answer the same rows, in the same order.
void BM_SearchContentVsBaseline(benchmark::State& state) {
    const Tree& files = tree_of(static_cast<int>(state.range(0)));
    const int cores = static_cast<int>(state.range(1));
    const bool whole_tree = state.range(2) == 0;
    cpu_set_t pinned;
    if (!first_cores(cores, pinned)) return state.SkipWithError("fewer cores than asked for");
    cpu_set_t own;
    ::sched_getaffinity(0, sizeof own, &own);
    auto all = kestrune::bench::contestants();
    // Started on the pinned cores: the children inherit the mask of the thread that starts them.
    ::sched_setaffinity(0, sizeof pinned, &pinned);
    const bool started = kestrune::bench::start_all(state, all);
    ::sched_setaffinity(0, sizeof own, &own);
    if (!started) return;
    const std::string args = nlohmann::json{{"rootPath", files.dir.path().string()},
                                            {"query", whole_tree ? "needleword" : "compute"},
                                            {"maxResults", 200},
                                            {"options", {{"caseSensitive", false}}}}
                                 .dump();
    const auto search = [&](const kestrune::test::AppProcess& app) -> std::optional<std::string> {
        auto reply = app.invoke("search_content", args, std::chrono::minutes(5));
        if (!reply || reply->status != 200) return std::nullopt;
        return std::move(reply->body);
    };
    // The first search of each reads the tree into the page cache and gives the rows to compare.
    std::vector<std::string> first(all.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
        auto rows = search(*all[i].app);
        if (!rows) return state.SkipWithError((all[i].name + ": the search failed").c_str());
        first[i] = std::move(*rows);
    }
    const auto parsed = nlohmann::json::parse(first[0], nullptr, false);
    const std::size_t expected = whole_tree ? static_cast<std::size_t>(kNeedleFiles) : 200;
    if (!parsed.is_array() || parsed.size() != expected)
        return state.SkipWithError("the search did not find the rows the tree holds");
    if (all.size() > 1 && first[0] != first[1]) return state.SkipWithError("the binaries found different rows");

    const int rounds = files.files > 10'000 ? 11 : 31;
    std::vector<std::vector<double>> seconds(all.size());
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round)
            for (std::size_t i = 0; i < all.size(); ++i) {
                const auto began = std::chrono::steady_clock::now();
                const auto rows = search(*all[i].app);
                seconds[i].push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
                if (!rows) return state.SkipWithError((all[i].name + ": a search failed").c_str());
                if (*rows != first[i]) return state.SkipWithError((all[i].name + ": the rows changed").c_str());
            }
    }
    kestrune::bench::report_medians(state, all, "search_ms", seconds, 1e3, "time_over_baseline");
    state.counters["files"] = files.files;
}

}  // namespace

BENCHMARK(BM_SearchContentVsBaseline)
    ->ArgNames({"files", "cores", "query"})
    ->ArgsProduct({{2'500, 50'000}, {2, 6}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_SearchCommandSyscallsPerFile)
    ->ArgNames({"files_per_folder", "names"})
    ->ArgsProduct({{20, 10}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_SearchContentVsRipgrep)->ArgName("kind")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchContent)
    ->ArgNames({"kind", "miss"})
    ->ArgsProduct({{0, 1, 2}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ripgrep)
    ->ArgNames({"kind", "miss", "j1"})
    ->ArgsProduct({{0, 1, 2}, {0, 1}, {1, 0}})
    ->Unit(benchmark::kMillisecond);
int main(int argc, char** argv) {
    return kestrune::bench::run_benchmarks(argc, argv);
}
