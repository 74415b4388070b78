// local_model_installed's work (load_installed_models) over two model files with recorded digests,
// next to `sha256sum` hashing the same two files in the same run. The files are sparse (a few
// bytes written at distinct places), so the disk plays no part: what is compared is reading and
// hashing. The listing should take about as long as sha256sum and its peak memory should not grow
// with the file size (1 and 4 GiB runs). KESTRUNE_BENCH_MODEL_GIB replaces the larger size.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "local_models/installed.hpp"
#include "local_models/manager.hpp"
#include "platform/hardware.hpp"
#include "platform/process.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace local_models = kestrune::local_models;
namespace process = kestrune::platform::process;

namespace {

// Each run builds a ModelTree in a temporary directory, with two model files and a manifest of
// their digests, and opens a LocalModelManager on the same root. Every iteration then times
// sha256sum and, after it, load_installed_models, reading this process's memory from /proc around
// the second. Only the listing counts as benchmark time; the sha256sum time goes into a ratio
// among the counters.
constexpr uint64_t kGiB = 1024ull * 1024 * 1024;

// Called while the benchmarks are being registered, so the variable must be set before the program
// starts. Text that is not a number reads as 0 and is raised to 1.
int64_t large_gib() {
    if (const char* env = std::getenv("KESTRUNE_BENCH_MODEL_GIB")) return std::max(1, std::atoi(env));
    return 4;
}

// VmHWM (peak resident size) or VmRSS of this process, in KiB.
uint64_t status_kib(const std::string& key) {
    // A line looks like "VmRSS:   5120 kB"; strtoull skips the blanks after the colon and stops at
    // the unit, giving 5120. A missing file or key gives 0.
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + ":", 0) == 0) return std::strtoull(line.c_str() + key.size() + 1, nullptr, 10);
    return 0;
}

// Starts the peak count again from the present resident size.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct ModelTree {
    kestrune::test::TempDir dir{"kestrune-installed-bench"};
    // Initialised from dir, so it has to stay declared after it.
    fs::path models = dir.path() / "models";
    std::vector<fs::path> files;

    explicit ModelTree(uint64_t size) {
        fs::create_directories(models);
        for (int i = 0; i < 2; ++i) {
            const fs::path file = models / ("model-" + std::to_string(i) + ".gguf");
            const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            // ftruncate sets the length without writing data, which is what makes the file sparse.
            if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) std::abort();
            // The index in the mark makes the two files differ, so their digests differ too.
            const std::string mark = "GGUF" + std::to_string(i);
            if (::pwrite(fd, mark.data(), mark.size(), 0) < 0) std::abort();
            if (::pwrite(fd, mark.data(), mark.size(), static_cast<off_t>(size / 2 + i)) < 0) std::abort();
            ::close(fd);
            files.push_back(file);
        }
        // The digests recorded at download time, taken here by sha256sum once.
        auto sums = sha256sum();
        // sha256sum prints one line per file in argument order, which is the order of files, so
        // digests pair up by position. The name is read only to step past it.
        std::istringstream lines(sums);
        nlohmann::json manifest = nlohmann::json::array();
        for (const auto& file : files) {
            std::string digest, name;
            lines >> digest >> name;
            manifest.push_back({{"model_id", file.stem().string()},
                                {"quantization", "Q4_K_M"},
                                {"file_path", file.string()},
                                {"file_size_bytes", size},
                                {"sha256", digest},
                                {"installed_at_ms", 1},
                                {"status", "verified"},
                                {"parameters",
                                 {{"quantization", "Q4_K_M"},
                                  {"context_tokens", 8192},
                                  {"kv_cache_type", "f16"},
                                  {"vision", false},
                                  {"mtp", false}}}});
        }
        // The temporary stream closes at the end of this statement, so the manifest is complete
        // before a manager is opened on the tree.
        std::ofstream(models / "manifest.json") << manifest.dump(2);
    }

    // Serves both to record the digests and as the timed yardstick, whose time therefore includes
    // starting the process.
    std::string sha256sum() const {
        process::Spec spec;
        spec.program = "sha256sum";
        for (const auto& f : files) spec.args.push_back(f.string());
        auto out = process::run(spec);
        if (!out || out->exit_code != 0) std::abort();
        return out->stdout;
    }
};

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_InstalledVsSha256sum(benchmark::State& state) {
    const uint64_t size = static_cast<uint64_t>(state.range(0)) * kGiB;
    ModelTree tree(size);
    // Declared after tree, so it is destroyed before the directory object it was given the path
    // of.
    local_models::LocalModelManager manager(tree.dir.path(),
                                            std::make_shared<kestrune::platform::LinuxHardwareSource>(),
                                            &kestrune::core::system_clock(), "http://hub.invalid");
    double installed_s = 0, sha_s = 0;
    uint64_t growth_kib = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(tree.sha256sum());
        sha_s += seconds_since(start);

        // The peak never falls by itself; without the reset it would still carry memory used in
        // setup or an earlier iteration.
        reset_peak();
        const uint64_t before = status_kib("VmRSS");
        start = std::chrono::steady_clock::now();
        auto listed = local_models::load_installed_models(manager);
        const double took = seconds_since(start);
        installed_s += took;
        state.SetIterationTime(took);
        // Checked after the clock has stopped. A listing that failed or skipped verification would
        // otherwise pass for a fast one.
        if (!listed || listed->size() != 2 || (*listed)[0].status != local_models::InstalledModelStatus::verified ||
            (*listed)[1].status != local_models::InstalledModelStatus::verified) {
            state.SkipWithError("the listing did not verify both files");
            return;
        }
        const uint64_t peak = status_kib("VmHWM");
        // The values are unsigned, so a peak below the starting size must become 0 rather than
        // wrap round. The largest growth of all iterations is kept.
        growth_kib = std::max(growth_kib, peak > before ? peak - before : 0);
    }
    struct rusage children{};
    ::getrusage(RUSAGE_CHILDREN, &children);
    // Below 1 the listing was the faster: 2.1 s against 2.0 s gives 1.05.
    state.counters["installed_over_sha256sum"] = installed_s / sha_s;
    state.counters["installed_peak_growth_kib"] = static_cast<double>(growth_kib);
    // Linux gives this in KiB, for the largest child waited for so far, not as a sum.
    state.counters["sha256sum_peak_kib"] = static_cast<double>(children.ru_maxrss);
    // Two files per iteration: at 4 GiB and two iterations 16 GiB are hashed, so 8 s gives 2
    // GiB/s.
    state.counters["hashed_gib_per_s"] = 2.0 * static_cast<double>(state.range(0)) * static_cast<double>(state.iterations()) / installed_s;
}
BENCHMARK(BM_InstalledVsSha256sum)->Arg(1)->Arg(large_gib())->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
