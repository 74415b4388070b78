// The move of the local-model tree (move_model_storage) over a tree that holds two model files,
// next to `cp -a` followed by `rm -rf` of the same tree in the same run: once to a folder on the
// same file system and once to a folder on another one (KESTRUNE_BENCH_OTHER_FS, /dev/shm unless
// set; the argument 1 picks it). The files are written in full (no holes), 4 GiB each unless
// KESTRUNE_BENCH_MOVE_MIB sets another size. On the same file system the move copies once and
// renames twice, so it should cost little more than cp -a and rm -rf; across file systems too.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "core/clock.hpp"
#include "local_models/manager.hpp"
#include "local_models/storage.hpp"
#include "platform/hardware.hpp"
#include "platform/process.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace local_models = kestrune::local_models;
namespace process = kestrune::platform::process;

namespace {

uint64_t file_bytes() {
    if (const char* env = std::getenv("KESTRUNE_BENCH_MOVE_MIB")) return std::max(1, std::atoi(env)) * 1024ull * 1024;
    return 4ull * 1024 * 1024 * 1024;
}

fs::path other_file_system() {
    if (const char* env = std::getenv("KESTRUNE_BENCH_OTHER_FS")) return env;
    return "/dev/shm";
}

// root / "models" with two model files of `size` bytes and a small manifest.
void make_tree(const fs::path& root, uint64_t size) {
    fs::create_directories(root / "models");
    fs::create_directories(root / "logs");
    std::string chunk(1 << 20, '\0');
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>((i * 131) >> 3);
    for (int n = 0; n < 2; ++n) {
        const fs::path file = root / "models" / ("model-" + std::to_string(n) + ".gguf");
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0) std::abort();
        for (uint64_t left = size; left > 0;) {
            const size_t piece = static_cast<size_t>(std::min<uint64_t>(left, chunk.size()));
            if (::write(fd, chunk.data(), piece) != static_cast<ssize_t>(piece)) std::abort();
            left -= piece;
        }
        ::close(fd);
    }
    FILE* manifest = std::fopen((root / "models" / "manifest.json").c_str(), "w");
    if (!manifest) std::abort();
    std::fputs("[]", manifest);
    std::fclose(manifest);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_MoveVsCpRm(benchmark::State& state) {
    const uint64_t size = file_bytes();
    kestrune::test::TempDir here("kestrune-move-bench");
    // The folder on the other file system, removed at the end.
    struct Other {
        fs::path path;
        ~Other() {
            std::error_code ec;
            if (!path.empty()) fs::remove_all(path, ec);
        }
    } there;
    if (state.range(0) == 1) {
        there.path = other_file_system() / ("kestrune-move-bench-" + std::to_string(::getpid()));
        std::error_code ec;
        if (!fs::create_directories(there.path, ec) || ec) {
            state.SkipWithError("no folder on another file system");
            return;
        }
    }
    const fs::path target_base = there.path.empty() ? here.path() : there.path;
    const fs::path source = here.path() / "local-models";
    double move_s = 0, cp_rm_s = 0;
    int round = 0;
    for (auto _ : state) {
        ++round;
        state.PauseTiming();
        make_tree(source, size);
        local_models::LocalModelManager manager(source, std::make_shared<kestrune::platform::LinuxHardwareSource>(),
                                                &kestrune::core::system_clock(), "http://hub.invalid");
        const fs::path moved = target_base / ("moved-" + std::to_string(round));
        state.ResumeTiming();
        auto start = std::chrono::steady_clock::now();
        auto done =
            local_models::move_model_storage(manager, moved, [](const fs::path&) { return kestrune::core::ok(); });
        move_s += seconds_since(start);
        state.PauseTiming();
        if (!done) {
            state.SkipWithError(done.error().message().c_str());
            return;
        }
        fs::remove_all(moved);
        make_tree(source, size);
        const fs::path copied = target_base / ("copied-" + std::to_string(round));
        process::Spec spec;
        spec.program = "sh";
        spec.args = {"-c", "cp -a \"$0\" \"$1\" && rm -rf \"$0\"", source.string(), copied.string()};
        spec.timeout = std::chrono::hours(1);
        start = std::chrono::steady_clock::now();
        auto ran = process::run(spec);
        cp_rm_s += seconds_since(start);
        if (!ran || ran->exit_code != 0) {
            state.SkipWithError("cp -a and rm -rf failed");
            return;
        }
        fs::remove_all(copied);
        state.ResumeTiming();
    }
    state.counters["move_over_cp_rm"] = move_s / cp_rm_s;
    state.counters["move_s"] = move_s / round;
    state.counters["cp_rm_s"] = cp_rm_s / round;
    state.counters["file_mib"] = static_cast<double>(size >> 20);
}
BENCHMARK(BM_MoveVsCpRm)->ArgName("other_fs")->Arg(0)->Arg(1)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
