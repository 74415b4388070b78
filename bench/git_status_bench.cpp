// git_status on a repository of 50,000 tracked files with 1,000 of them changed, next to
// `git status --porcelain=v1 -z` run alone on the same tree (the run that does the real work) and a
// trivial git run (what each further run of the command costs at least). The command's other runs
// should add little more than their start-up time. KESTRUNE_BENCH_FILES overrides the file count.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/cancel.hpp"
#include "platform/process.hpp"
#include "support/git_repo.hpp"
#include "support/temp_dir.hpp"
#include "support/workspace_root.hpp"
#include "tools/git_status.hpp"

namespace fs = std::filesystem;
namespace tools = kestrune::tools;
namespace process = kestrune::platform::process;

namespace {

int file_count() {
    if (const char* env = std::getenv("KESTRUNE_BENCH_FILES")) return std::max(2000, std::atoi(env));
    return 50'000;
}

// 50 top folders x 10 subfolders; every 50th file changed after the commit (1,000 of 50,000).
struct StatusRepo {
    kestrune::test::TempDir dir{"kestrune-git-status-bench"};
    fs::path root;
    StatusRepo() {
        kestrune::test::isolate_git_config();
        kestrune::test::GitRepo repo(dir.path() / "repo");
        root = repo.path();
        const int files = file_count();
        for (int i = 0; i < files; ++i) {
            fs::path folder = root / ("top" + std::to_string(i % 50)) / ("mid" + std::to_string((i / 50) % 10));
            if (i < 500) fs::create_directories(folder);
            std::ofstream(folder / ("file_" + std::to_string(i) + ".txt")) << "line " << i << "\n";
        }
        repo.commit_all("base");
        for (int i = 0; i < files; i += 50) {
            fs::path folder = root / ("top" + std::to_string(i % 50)) / ("mid" + std::to_string((i / 50) % 10));
            std::ofstream(folder / ("file_" + std::to_string(i) + ".txt"), std::ios::app) << "changed\n";
        }
        // Let git's index note the file times once, as any earlier status would have.
        repo.git({"status", "--porcelain=v1", "-z"});
    }
};

StatusRepo& status_repo() {
    static StatusRepo repo;
    return repo;
}

void BM_GitStatusCommand(benchmark::State& state) {
    const tools::WorkspaceRoot root = kestrune::test::workspace_root_at(status_repo().root);
    kestrune::core::CancellationToken cancel;
    size_t files = 0;
    for (auto _ : state) {
        auto status = tools::read_git_status(root, cancel);
        if (!status) {
            state.SkipWithError(status.error().message().c_str());
            return;
        }
        files = status->files.size();
    }
    state.counters["files"] = static_cast<double>(files);
}

void run_git_alone(benchmark::State& state, std::vector<std::string> args) {
    process::Spec spec;
    spec.program = "git";
    spec.args = std::move(args);
    spec.cwd = status_repo().root.string();
    size_t bytes = 0;
    for (auto _ : state) {
        auto out = process::run(spec);
        if (!out || out->exit_code != 0) {
            state.SkipWithError("git failed");
            return;
        }
        bytes = out->stdout.size();
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_GitPorcelainAlone(benchmark::State& state) { run_git_alone(state, {"status", "--porcelain=v1", "-z"}); }
void BM_GitStartup(benchmark::State& state) { run_git_alone(state, {"rev-parse", "HEAD"}); }

}  // namespace

BENCHMARK(BM_GitStatusCommand)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GitPorcelainAlone)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GitStartup)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
