// Peak memory of the real binary while it serves files of a workspace: read_file_content of a
// 128 MiB file (above the editor's limit: refused from its size) and of a file at the limit, and
// /workspace-image of a 512 MiB picture (above the picture limit: refused) and of one at the
// limit (streamed). Each step's peak resident size (VmHWM of /proc/<pid>/status, the peak reset
// through /proc/<pid>/clear_refs before the step) is reported over the idle resident size
// measured in the same run, and over the file limit: `growth_over_limit` should stay below 2.
#include <benchmark/benchmark.h>

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "bench_binary.hpp"
#include "bench_memory.hpp"
#include "support/app_process.hpp"
#include "support/temp_dir.hpp"
#include "tools/editor_files.hpp"
#include "tools/workspace_image.hpp"

namespace {

namespace fs = std::filesystem;
using kestrune::bench::reset_peak;
using kestrune::bench::status_kib;
using kestrune::test::AppProcess;
using kestrune::test::AppProcessOptions;

// A file of `size` bytes whose first bytes are `head`; the rest is written, not sparse, so the
// page cache and a reader both see real data.
void write_file(const fs::path& path, const std::string& head, uint64_t size) {
    std::ofstream out(path, std::ios::binary);
    out << head;
    const std::string block(1 << 20, 'a');
    uint64_t left = size - head.size();
    while (left > 0) {
        const auto n = static_cast<std::size_t>(std::min<uint64_t>(left, block.size()));
        out.write(block.data(), static_cast<std::streamsize>(n));
        left -= n;
    }
}

void BM_ServeFilesPeakOverIdle(benchmark::State& state) {
    constexpr uint64_t kMiB = 1024 * 1024;
    kestrune::test::TempDir dir("kestrune-bench-read");
    const fs::path ws = fs::canonical(dir.path()) / "ws";
    fs::create_directories(ws);
    const std::string png_head("\x89PNG\r\n\x1a\n", 8);
    write_file(ws / "big.txt", "", 128 * kMiB);
    write_file(ws / "limit.txt", "", kestrune::tools::kEditorFileLimit);
    write_file(ws / "big.png", png_head, 512 * kMiB);
    write_file(ws / "limit.png", png_head, kestrune::tools::kWorkspaceImageLimit);

    AppProcessOptions options;
    options.binary = kestrune::bench::kestrune_binary();
    auto started = AppProcess::start(options);
    if (!started) {
        state.SkipWithError(started.error().full_text().c_str());
        return;
    }
    const AppProcess& app = **started;
    const pid_t pid = app.pid();
    if (!app.invoke("register_workspace", R"({"rootPath":")" + ws.string() + R"("})")) {
        state.SkipWithError("register_workspace failed");
        return;
    }
    const int64_t idle = status_kib(pid, "VmRSS");

    struct Step {
        const char* name;
        uint64_t limit;
        std::function<int()> run;  // the HTTP status
    };
    const auto read = [&](const fs::path& file) {
        auto reply = app.invoke("read_file_content", R"({"path":")" + file.string() + R"("})");
        return reply ? reply->status : 0;
    };
    const auto image = [&](const fs::path& file) {
        auto reply = app.get("/workspace-image?path=" + file.string());
        return reply ? reply->status : 0;
    };
    const Step steps[] = {
        {"read_128mib", kestrune::tools::kEditorFileLimit, [&] { return read(ws / "big.txt"); }},
        {"read_at_limit", kestrune::tools::kEditorFileLimit, [&] { return read(ws / "limit.txt"); }},
        {"image_512mib", kestrune::tools::kWorkspaceImageLimit, [&] { return image(ws / "big.png"); }},
        {"image_at_limit", kestrune::tools::kWorkspaceImageLimit, [&] { return image(ws / "limit.png"); }},
    };
    for (auto _ : state) {
        for (const auto& step : steps) {
            reset_peak(pid);
            const int status = step.run();
            const int64_t peak = status_kib(pid, "VmHWM");
            const double growth_kib = static_cast<double>(peak - idle);
            state.counters[std::string(step.name) + "_status"] = status;
            state.counters[std::string(step.name) + "_peak_kib"] = static_cast<double>(peak);
            state.counters[std::string(step.name) + "_growth_over_limit"] =
                growth_kib * 1024.0 / static_cast<double>(step.limit);
        }
    }
    state.counters["idle_rss_kib"] = static_cast<double>(idle);
}
BENCHMARK(BM_ServeFilesPeakOverIdle)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
