// What the benchmarks that drive the real binary share: the kestrune binary to start
// ($KESTRUNE_BIN, else the one of the same build tree: build/bench/x -> build/src/desktop/kestrune),
// the binary it is measured against in the same run, if any (`--baseline-bin PATH`), and the CPU
// seconds a live process has used so far.
#pragma once

#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace kestrune::bench {

inline std::string& baseline_binary_slot() {
    static std::string path;
    return path;
}

// The earlier binary this run measures the current one against: `--baseline-bin PATH` (or
// `--baseline-bin=PATH`), else $KESTRUNE_BASELINE_BIN; empty when none is given.
inline std::string baseline_binary() {
    if (!baseline_binary_slot().empty()) return baseline_binary_slot();
    const char* env = std::getenv("KESTRUNE_BASELINE_BIN");
    return env ? env : "";
}

// Takes `--baseline-bin` out of the command line before the benchmark library reads the rest.
inline void take_baseline_argument(int& argc, char** argv) {
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--baseline-bin" && i + 1 < argc) {
            baseline_binary_slot() = argv[++i];
        } else if (arg.starts_with("--baseline-bin=")) {
            baseline_binary_slot() = std::string(arg.substr(15));
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
}

// A benchmark program's main: the baseline argument taken, the rest for the benchmark library.
inline int run_benchmarks(int argc, char** argv) {
    take_baseline_argument(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

inline std::string kestrune_binary() {
    if (const char* env = std::getenv("KESTRUNE_BIN"); env && *env) return env;
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return (exe.parent_path().parent_path() / "src" / "desktop" / "kestrune").string();
}

// CPU seconds of a live process, all its threads (the ones that have ended too), from the kernel's
// CPU clock of the process, to the nanosecond; /proc/<pid>/stat's utime + stime, which count in
// clock ticks (10 ms each, a tenth of a short turn's CPU), only when that clock cannot be read. 0
// when neither can.
inline double process_cpu_seconds(pid_t pid) {
    clockid_t clock{};
    timespec now{};
    if (::clock_getcpuclockid(pid, &clock) == 0 && ::clock_gettime(clock, &now) == 0)
        return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    // The command name may hold spaces and parentheses: the fields start after the last ')'.
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 > line.size()) return 0;
    std::istringstream fields(line.substr(close + 2));
    std::string skip;
    for (int i = 3; i < 14; ++i) fields >> skip;  // state … cmajflt
    unsigned long long utime = 0, stime = 0;
    fields >> utime >> stime;
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace kestrune::bench
