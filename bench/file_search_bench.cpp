// file.search over a generated tree of 50,000 files, next to ripgrep listing the same names on
// the same tree. The pattern matches 150 files, fewer than the 200-match cap, so both walk the
// whole tree. KESTRUNE_BENCH_FILES overrides the file count.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "support/temp_dir.hpp"
#include "support/workspace_root.hpp"
#include "tools/file_search.hpp"

namespace fs = std::filesystem;
namespace tools = kestrune::tools;
namespace process = kestrune::platform::process;

namespace {

// Compares the search tool, called in this process, with an rg process started for each iteration,
// on one generated tree. Both benchmarks fetch the tree before their loops, so building it is not
// timed, and both report their match count so the results can be checked against each other.
constexpr int kNeedles = 150;

int file_count() {
    // Text that is not a number becomes 0 in atoi and is raised to 1000, which also keeps the
    // divisor `every` in SearchTree above zero.
    if (const char* env = std::getenv("KESTRUNE_BENCH_FILES")) return std::max(1000, std::atoi(env));
    return 50'000;
}

// 50 top folders x 10 subfolders, the files spread evenly; every n-th file is a needle.
struct SearchTree {
    kestrune::test::TempDir dir{"kestrune-search-bench"};
    SearchTree() {
        const int files = file_count();
        const int every = files / kNeedles;
        for (int i = 0; i < files; ++i) {
            fs::path folder = dir.path() / ("top" + std::to_string(i % 50)) / ("mid" + std::to_string((i / 50) % 10));
            // The first 500 indexes name each folder pair once, so later files find theirs in
            // place: 523 goes to top23/mid0, as 23 did.
            if (i < 500) fs::create_directories(folder);
            // With 50,000 files `every` is 333, so needles are 0, 333 and so on up to 49,617. The
            // second test rejects 49,950, which would be number 151.
            const bool needle = i % every == 0 && i / every < kNeedles;
            std::string name = needle ? "needle_" + std::to_string(i) + ".txt" : "file_" + std::to_string(i) + ".rs";
            std::ofstream(folder / name) << i;
        }
    }
};

SearchTree& tree() {
    // Built on the first call and shared by both benchmarks.
    static SearchTree t;
    return t;
}

void BM_FileSearchTool(benchmark::State& state) {
    auto tool = tools::make_file_search_tool();
    tools::ToolContext context;
    context.workspace_root = kestrune::test::workspace_root_at(tree().dir.path());
    size_t matches = 0;
    for (auto _ : state) {
        auto out = tool->execute({{"pattern", "needle_*.txt"}}, context);
        if (!out.success) {
            state.SkipWithError(out.error.value_or("search failed").c_str());
            return;
        }
        matches = (*out.output)["matches"].size();
    }
    state.counters["matches"] = static_cast<double>(matches);
}

void BM_Ripgrep(benchmark::State& state) {
    if (!process::find_in_path("rg")) {
        state.SkipWithError("rg not installed");
        return;
    }
    process::Spec spec;
    spec.program = "rg";
    // Ignore rules and dot names must not hide files here, or rg would have less to walk.
    spec.args = {"--files", "--no-ignore", "--hidden", "-g", "needle_*.txt", tree().dir.path().string()};
    size_t matches = 0;
    for (auto _ : state) {
        auto out = process::run(spec);
        if (!out) {
            state.SkipWithError(out.error().message().c_str());
            return;
        }
        // rg prints one path per line, so newlines count the matches.
        matches = static_cast<size_t>(std::count(out->stdout.begin(), out->stdout.end(), '\n'));
    }
    state.counters["matches"] = static_cast<double>(matches);
}

}  // namespace

BENCHMARK(BM_FileSearchTool)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ripgrep)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
