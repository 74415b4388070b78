// Terminals through the real binary, headless, with one /events client:
// - BM_ShellOutputToEvents: 100 MB printed by the shell until the last byte has reached the event
//   client: MB/s and kestrune's CPU seconds per second of it. Yardstick in the same run: the same
//   command on a pty this program reads itself (ratio = through kestrune / raw pty).
// - BM_KeyEcho: pty_write of one key until its echo event arrives: median and 99th percentile
//   over 300 keys. Yardsticks in the same run: an invoke round trip of a trivial command, and the
//   same key echoed by the same shell on a pty read directly.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "bench_binary.hpp"
#include "core/ignore_error.hpp"
#include "platform/pty.hpp"
#include "support/app_process.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using kestrune::test::AppProcess;
namespace pty = kestrune::platform::pty;

constexpr std::size_t kOutputBytes = 100'000'000;
// 100 MB of 100-byte lines, then a marker the shell computes (the typed line holds "1+1").
const std::string kOutputCommand =
    "yes " + std::string(99, 'a') + " | head -c " + std::to_string(kOutputBytes) + "; echo END$((1+1))";

std::vector<std::string> bench_env() {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
    return env;
}

// The event stream, read by a thread: counts the events of one name and looks for a text.
class EventTap {
public:
    EventTap(uint16_t port, const std::string& token) : client_("127.0.0.1", port) {
        client_.set_read_timeout(120, 0);
        thread_ = std::thread([this, token] {
            httplib::Headers headers = {{"Authorization", "Bearer " + token}};
            client_.Get("/events", headers, [this](const char* data, size_t len) {
                std::lock_guard lock(mu_);
                window_.append(data, len);
                for (std::size_t at = window_.find(counted_, scan_); at != std::string::npos;
                     at = window_.find(counted_, at + 1)) {
                    ++count_;
                    scan_ = at + 1;
                }
                if (!wanted_.empty() && window_.find(wanted_) != std::string::npos) found_ = true;
                // Keep only a tail long enough to hold a name or the text split between reads.
                if (window_.size() > 4096) {
                    const std::size_t cut = window_.size() - 256;
                    window_.erase(0, cut);
                    scan_ = scan_ > cut ? scan_ - cut : 0;
                }
                open_ = true;
                cv_.notify_all();
                return !stop_;
            });
        });
    }
    ~EventTap() {
        stop_ = true;
        client_.stop();
        thread_.join();
    }
    bool wait_open() {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return open_; });
    }
    // What the next waits look for.
    void watch(const std::string& counted_event, const std::string& wanted_text) {
        std::lock_guard lock(mu_);
        counted_ = "\"event\":\"" + counted_event + "\"";
        wanted_ = wanted_text;
        found_ = false;
        count_ = 0;
        window_.clear();
        scan_ = 0;
    }
    std::size_t count() {
        std::lock_guard lock(mu_);
        return count_;
    }
    bool wait_count(std::size_t n, std::chrono::seconds limit) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, limit, [&] { return count_ >= n; });
    }
    bool wait_found(std::chrono::seconds limit) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, limit, [&] { return found_; });
    }

private:
    httplib::Client client_;
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::string window_;
    std::size_t scan_ = 0;
    std::string counted_ = "\x01";
    std::string wanted_;
    std::size_t count_ = 0;
    bool found_ = false;
    bool open_ = false;
    std::atomic<bool> stop_{false};
};

struct BenchApp {
    std::unique_ptr<AppProcess> app;
    std::unique_ptr<httplib::Client> client;
    std::unique_ptr<EventTap> tap;

    bool start() {
        kestrune::test::AppProcessOptions options;
        options.binary = kestrune::bench::kestrune_binary();
        options.env = {{"SHELL", "/bin/bash"}, {"SPDLOG_LEVEL", "warn"}};
        auto started = AppProcess::start(options);
        if (!started) return false;
        app = std::move(*started);
        client = std::make_unique<httplib::Client>("127.0.0.1", app->port());
        client->set_keep_alive(true);
        client->set_tcp_nodelay(true);
        client->set_read_timeout(60, 0);
        tap = std::make_unique<EventTap>(app->port(), app->token());
        return tap->wait_open();
    }
    bool invoke(const std::string& command, const nlohmann::json& args) {
        httplib::Headers headers = {{"Authorization", "Bearer " + app->token()}};
        auto res = client->Post("/invoke/" + command, headers, args.dump(), "application/json");
        return res && res->status == 200;
    }
    ~BenchApp() {
        tap.reset();
        if (app) app->stop();
    }
};

// A shell on a pty read by this program: the yardstick of both benchmarks.
struct RawShell {
    pty::Pair pair;
    std::unique_ptr<pty::Process> process;
    pty::Fd never;

    bool start(const std::string& program, std::vector<std::string> args) {
        auto opened = pty::open_pair({24, 80});
        if (!opened) return false;
        pair = std::move(*opened);
        auto launched = pty::Process::launch(pair, {program, std::move(args), "/", bench_env()});
        if (!launched) return false;
        process = std::move(*launched);
        never = std::move(*pty::make_wake());
        return true;
    }
    // Reads until `text` appeared (or the stream ended); the bytes read.
    std::size_t read_until(const std::string& text) {
        std::string tail;
        std::size_t total = 0;
        for (;;) {
            auto chunk = pty::read_some(pair.master.get(), 8192, never.get());
            if (!chunk || chunk->empty()) return total;
            total += chunk->size();
            tail += *chunk;
            if (tail.find(text) != std::string::npos) return total;
            if (tail.size() > 256) tail.erase(0, tail.size() - 64);
        }
    }
};

void BM_ShellOutputToEvents(benchmark::State& state) {
    // Yardstick: the command on a raw pty.
    RawShell raw;
    if (!raw.start("/bin/sh", {"-c", kOutputCommand})) {
        state.SkipWithError("no raw pty");
        return;
    }
    auto raw_start = Clock::now();
    raw.read_until("END2");
    const double raw_seconds = std::chrono::duration<double>(Clock::now() - raw_start).count();

    BenchApp b;
    if (!b.start() || !b.invoke("pty_create", {{"id", "out"}})) {
        state.SkipWithError("could not start the app or its terminal");
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    double seconds = 0, cpu = 0;
    for (auto _ : state) {
        b.tap->watch("pty-output-out", "END2");
        const double cpu_before = kestrune::bench::process_cpu_seconds(b.app->pid());
        const auto begin = Clock::now();
        if (!b.invoke("pty_write", {{"id", "out"}, {"data", kOutputCommand + "\r"}}) ||
            !b.tap->wait_found(std::chrono::seconds(300))) {
            state.SkipWithError("the output did not arrive");
            return;
        }
        seconds = std::chrono::duration<double>(Clock::now() - begin).count();
        cpu = kestrune::bench::process_cpu_seconds(b.app->pid()) - cpu_before;
        state.SetIterationTime(seconds);
    }
    const double mb = static_cast<double>(kOutputBytes) / 1e6;
    state.counters["MB_per_s"] = mb / seconds;
    state.counters["raw_pty_MB_per_s"] = mb / raw_seconds;
    state.counters["ratio_vs_raw_pty"] = (mb / seconds) / (mb / raw_seconds);
    state.counters["kestrune_cpu_s_per_s"] = cpu / seconds;
    state.counters["events"] = static_cast<double>(b.tap->count());
}
BENCHMARK(BM_ShellOutputToEvents)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

void BM_KeyEcho(benchmark::State& state) {
    constexpr int kKeys = 300;
    BenchApp b;
    if (!b.start() || !b.invoke("pty_create", {{"id", "key"}})) {
        state.SkipWithError("could not start the app or its terminal");
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    RawShell raw;
    if (!raw.start("/bin/bash", {"--norc", "-i"})) {
        state.SkipWithError("no raw pty");
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    pty::read_available(raw.pair.master.get(), 65536);

    std::vector<double> echo_ms, invoke_ms, raw_ms;
    b.tap->watch("pty-output-key", "");
    for (auto _ : state) {
        for (int i = 0; i < kKeys; ++i) {
            // A key, then a backspace, so the line never grows; each echo is one event.
            for (const char* key : {"x", "\x7f"}) {
                const std::size_t before = b.tap->count();
                const auto begin = Clock::now();
                if (!b.invoke("pty_write", {{"id", "key"}, {"data", key}}) ||
                    !b.tap->wait_count(before + 1, std::chrono::seconds(10))) {
                    state.SkipWithError("no echo");
                    return;
                }
                if (key[0] == 'x')
                    echo_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
                // The backspace's echo may come in more than one piece.
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            const auto invoke_begin = Clock::now();
            b.invoke("get_startup_health", nlohmann::json::object());
            invoke_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - invoke_begin).count());

            const auto raw_begin = Clock::now();
            kestrune::core::ignore_error(pty::write_all(raw.pair.master.get(), "x", raw.never.get()),
                                         "a lost yardstick key shows as a slow echo");
            raw.read_until("x");
            raw_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - raw_begin).count());
            kestrune::core::ignore_error(pty::write_all(raw.pair.master.get(), "\x7f", raw.never.get()),
                                         "a lost yardstick erase shows as a slow echo");
            raw.read_until("\b");
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            pty::read_available(raw.pair.master.get(), 65536);
        }
    }
    state.counters["echo_median_ms"] = percentile(echo_ms, 0.5);
    state.counters["echo_p99_ms"] = percentile(echo_ms, 0.99);
    state.counters["invoke_median_ms"] = percentile(invoke_ms, 0.5);
    state.counters["raw_pty_echo_median_ms"] = percentile(raw_ms, 0.5);
    state.counters["echo_vs_invoke_median"] = percentile(echo_ms, 0.5) / percentile(invoke_ms, 0.5);
}
BENCHMARK(BM_KeyEcho)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
