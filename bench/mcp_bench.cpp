// MCP client throughput: tools/call round trips to the fake server's echo tool over stdio and
// Streamable HTTP with 1 and 8 callers on one connection; the same calls to the reference
// "everything" server next to its own SDK client calling it (rounds alternating, one connection
// each), by our client and by the real application's `mcp_call_tool` command; and the time from
// spawning the reference server over stdio to its tools listed, next to a bare `node` start of
// the same run.
#include <benchmark/benchmark.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_binary.hpp"
#include "bench_stop.hpp"
#include "core/ignore_error.hpp"
#include "platform/process.hpp"
#include "support/app_process.hpp"
#include "support/mcp_reference.hpp"
#include "support/proc_stat.hpp"
#include "tools/mcp/mcp_client.hpp"
#include "tools/mcp/mcp_connect.hpp"
#include "tools/mcp/mcp_http.hpp"
#include "tools/mcp/mcp_stdio.hpp"

namespace {

using namespace kestrune;
using namespace std::chrono_literals;

std::string fake_mcp() {
    const char* path = std::getenv("KESTRUNE_FAKE_MCP");
    if (path) return path;
    return KESTRUNE_FAKE_MCP_PATH;
}

struct Shared {
    std::mutex mu;
    std::shared_ptr<tools::McpClient> client;
    std::unique_ptr<platform::process::Child> http_server;
};

Shared& shared_for(bool http) {
    static Shared stdio_shared;
    static Shared http_shared;
    Shared& s = http ? http_shared : stdio_shared;
    std::lock_guard lock(s.mu);
    if (s.client) return s;
    core::CancellationToken cancel;
    std::unique_ptr<tools::McpChannel> channel;
    if (http) {
        platform::process::Spec spec{.program = fake_mcp(), .args = {"--http"}};
        auto child = platform::process::Child::spawn(spec);
        if (!child) return s;
        auto line = (*child)->read_line(platform::process::Stream::out, 10s);
        if (!line || !*line) return s;
        channel = tools::make_mcp_http_channel("http://127.0.0.1:" + (*line)->substr(5) + "/mcp", {});
        s.http_server = std::move(*child);
    } else {
        auto spawned = tools::spawn_mcp_stdio_channel({.program = fake_mcp()});
        if (!spawned) return s;
        channel = std::move(*spawned);
    }
    auto client = tools::McpClient::connect(std::move(channel), tools::mcp_deadline_after(10s), cancel);
    if (client) s.client = *client;
    return s;
}

void echo_round_trips(benchmark::State& state, bool http) {
    Shared& s = shared_for(http);
    if (!s.client) {
        state.SkipWithError("the fake MCP server did not start");
        return;
    }
    core::CancellationToken cancel;
    const nlohmann::json args = {{"message", "hi"}};
    for (auto _ : state) {
        auto result = s.client->call_tool("echo", args, tools::mcp_deadline_after(10s), cancel);
        if (!result) {
            state.SkipWithError(result.error().full_text().c_str());
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_EchoStdio(benchmark::State& state) {
    echo_round_trips(state, false);
}
void BM_EchoHttp(benchmark::State& state) {
    echo_round_trips(state, true);
}
BENCHMARK(BM_EchoStdio)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_EchoHttp)->Threads(1)->Threads(8)->UseRealTime();

double seconds_since(std::chrono::steady_clock::time_point start);

// The reference server's own SDK client (bench/baseline/mcp_sdk_echo.mjs) on a stdio connection of
// its own, making rounds of echo calls when asked.
struct SdkEcho {
    std::unique_ptr<platform::process::Child> child;
    std::string error;

    explicit SdkEcho(const std::filesystem::path& server) {
        platform::process::Spec spec{.program = "node",
                                     .args = {KESTRUNE_BENCH_SOURCE_DIR "/baseline/mcp_sdk_echo.mjs",
                                              KESTRUNE_MCP_REFERENCE_DIR_PATH, server.string()},
                                     .stdin_mode = platform::process::Stdio::pipe,
                                     .stderr_mode = platform::process::Stdio::inherit};
        auto spawned = platform::process::Child::spawn(spec);
        if (!spawned) {
            error = spawned.error().full_text();
            return;
        }
        child = std::move(*spawned);
        auto ready = child->read_line(platform::process::Stream::out, 30s);
        if (!ready || !*ready || **ready != "ready") error = "the SDK client did not connect";
    }
    ~SdkEcho() {
        if (!child) return;
        child->close_stdin();
        core::ignore_error(child->wait(10s), "the echo client is only reaped on the way out; its exit is not measured");
    }
    // Milliseconds for `calls` calls over `callers` concurrent callers; negative on failure.
    double round(int callers, int calls) {
        if (!child->write_stdin(std::to_string(callers) + " " + std::to_string(calls) + "\n")) return -1;
        auto line = child->read_line(platform::process::Stream::out, 120s);
        if (!line || !*line) return -1;
        return std::stod(**line);
    }
};

// Milliseconds for `calls` calls of `call` spread over `callers` threads; negative when one failed.
template <class Call>
double threaded_round(int callers, int calls, const Call& call) {
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    const int each = (calls + callers - 1) / callers;
    const auto start = std::chrono::steady_clock::now();
    for (int c = 0; c < callers; ++c) {
        threads.emplace_back([&] {
            for (int i = 0; i < each; ++i)
                if (!call()) failed = true;
        });
    }
    for (auto& t : threads) t.join();
    return failed ? -1.0 : seconds_since(start) * 1000;
}

// CPU seconds of processes, each counted on its own.
std::vector<double> cpu_of(const std::vector<pid_t>& pids) {
    std::vector<double> out;
    for (pid_t pid : pids) out.push_back(bench::process_cpu_seconds(pid));
    return out;
}

// Where the CPU of each side's rounds goes, in CPU microseconds per call over the measured
// rounds: the SDK's client and its server; the application, its server and the callers of this
// benchmark (this process, which does nothing else during those rounds).
struct CpuSides {
    std::vector<pid_t> ours;  // {the application, the server it started, this benchmark's callers}
    std::vector<pid_t> sdk;   // {the SDK's client, the server it started}
    std::vector<double> ours_seconds = std::vector<double>(3, 0.0);
    std::vector<double> sdk_seconds = std::vector<double>(2, 0.0);
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Alternating rounds of ours and the SDK's; reports the median of the rounds' rate ratios. With
// `own_client`, each round also makes the same calls by our client straight to a server of its
// own, and `ours_over_own_client` tells what the way between (the bridge) costs.
template <class Call>
void rounds_against_sdk(benchmark::State& state, SdkEcho& sdk, int callers, const Call& call,
                        const std::function<bool()>& own_client = {}, CpuSides* cpu = nullptr) {
    constexpr int kCalls = 400;
    // Warm every side (the servers' first calls and Node's compiler, which speeds the SDK's
    // client up threefold over its first thousand calls or so) before measuring: otherwise the
    // ratio depends on which benchmark ran first.
    constexpr int kWarmCalls = 2000;
    if (threaded_round(callers, kWarmCalls, call) < 0 || sdk.round(callers, kWarmCalls) < 0 ||
        (own_client && threaded_round(callers, kWarmCalls, own_client) < 0)) {
        state.SkipWithError("a warm-up round failed");
        return;
    }
    std::vector<double> ratios;
    std::vector<double> own_ratios;
    double ours_ms = 0;
    double sdk_ms = 0;
    // Adds the CPU the processes of one side spent in `round` to that side's totals.
    const auto measured = [](const std::vector<pid_t>& pids, std::vector<double>& seconds, const auto& round) {
        const auto before = cpu_of(pids);
        const double ms = round();
        const auto after = cpu_of(pids);
        for (std::size_t i = 0; i < pids.size(); ++i) seconds[i] += after[i] - before[i];
        return ms;
    };
    for (auto _ : state) {
        const auto ours_round = [&] { return threaded_round(callers, kCalls, call); };
        const auto sdk_round = [&] { return sdk.round(callers, kCalls); };
        const double ours = cpu ? measured(cpu->ours, cpu->ours_seconds, ours_round) : ours_round();
        const double theirs = cpu ? measured(cpu->sdk, cpu->sdk_seconds, sdk_round) : sdk_round();
        const double own = own_client ? threaded_round(callers, kCalls, own_client) : 1.0;
        if (ours <= 0 || theirs <= 0 || own <= 0) {
            state.SkipWithError("a round failed");
            return;
        }
        ours_ms += ours;
        sdk_ms += theirs;
        ratios.push_back(theirs / ours);
        own_ratios.push_back(own / ours);
    }
    const double rounds = static_cast<double>(ratios.size());
    state.counters["ours_calls_per_s"] = kCalls * rounds * 1000 / ours_ms;
    state.counters["sdk_calls_per_s"] = kCalls * rounds * 1000 / sdk_ms;
    state.counters["ours_over_sdk"] = median(ratios);
    if (own_client) state.counters["ours_over_own_client"] = median(own_ratios);
    if (cpu) {
        const double calls = kCalls * rounds;
        const auto us_per_call = [&](double seconds) { return seconds * 1e6 / calls; };
        state.counters["app_cpu_us"] = us_per_call(cpu->ours_seconds[0]);
        state.counters["app_server_cpu_us"] = us_per_call(cpu->ours_seconds[1]);
        state.counters["app_callers_cpu_us"] = us_per_call(cpu->ours_seconds[2]);
        state.counters["sdk_client_cpu_us"] = us_per_call(cpu->sdk_seconds[0]);
        state.counters["sdk_server_cpu_us"] = us_per_call(cpu->sdk_seconds[1]);
    }
}

// What both comparisons with the SDK stand on, set up once for the whole run: the reference
// server's program and its SDK client (one connection, reused round after round), and, when a
// benchmark first asks, our own client's connection to the server and the real application with
// the server started in it.
struct ReferenceBed {
    std::filesystem::path server;
    std::unique_ptr<SdkEcho> sdk;
    std::string error;

    std::shared_ptr<tools::McpClient> client;
    std::string client_error;

    std::unique_ptr<test::AppProcess> app;
    std::string app_error;
};

ReferenceBed& reference_bed() {
    static ReferenceBed bed = [] {
        ReferenceBed b;
        ::setenv("KESTRUNE_MCP_REFERENCE_DIR", KESTRUNE_MCP_REFERENCE_DIR_PATH, 0);
        const auto server = test::mcp_reference_program("mcp-server-everything");
        if (!server) {
            b.error = test::mcp_reference_missing_text();
            return b;
        }
        b.server = *server;
        b.sdk = std::make_unique<SdkEcho>(b.server);
        if (!b.sdk->error.empty()) b.error = b.sdk->error;
        return b;
    }();
    return bed;
}

// Our client on a stdio connection of its own to the reference server; null with client_error set
// when it could not connect.
tools::McpClient* bed_client(ReferenceBed& bed) {
    if (bed.client || !bed.client_error.empty()) return bed.client.get();
    auto channel = tools::spawn_mcp_stdio_channel({.program = bed.server.string(), .args = {"stdio"}});
    if (!channel) {
        bed.client_error = channel.error().full_text();
        return nullptr;
    }
    core::CancellationToken cancel;
    auto client = tools::McpClient::connect(std::move(*channel), tools::mcp_deadline_after(30s), cancel);
    if (!client) {
        bed.client_error = client.error().full_text();
        return nullptr;
    }
    bed.client = *client;
    return bed.client.get();
}

// The application with the reference server configured and started in it; null with app_error set
// when it did not come up.
test::AppProcess* bed_app(ReferenceBed& bed) {
    if (bed.app || !bed.app_error.empty()) return bed.app.get();
    test::AppProcessOptions options;
    options.binary = bench::kestrune_binary();
    auto app = test::AppProcess::start(options);
    if (!app) {
        bed.app_error = app.error().full_text();
        return nullptr;
    }
    const nlohmann::json config = {{"id", "everything"},
                                   {"name", "everything"},
                                   {"transport", {{"kind", "stdio"}}},
                                   {"command", bed.server.string()},
                                   {"args", {"stdio"}},
                                   {"enabled", true}};
    auto added = (*app)->invoke("mcp_add_server", nlohmann::json{{"config", config}}.dump());
    auto started = (*app)->invoke("mcp_start_server", R"({"id":"everything","confirmed":true})");
    if (!added || added->status != 200 || !started || started->status != 200) {
        bed.app_error = "the application did not start the server: " + (started ? started->body : std::string());
        return nullptr;
    }
    bed.app = std::move(*app);
    return bed.app.get();
}

// An echo call by our client on its own connection to the reference server; empty, with the
// benchmark skipped, when it could not connect.
std::function<bool()> own_echo_call(benchmark::State& state, ReferenceBed& bed) {
    tools::McpClient* client = bed_client(bed);
    if (!client) {
        state.SkipWithError(bed.client_error.c_str());
        return {};
    }
    return [client, args = nlohmann::json{{"message", "hi"}}, cancel = core::CancellationToken()] {
        return static_cast<bool>(client->call_tool("echo", args, tools::mcp_deadline_after(30s), cancel));
    };
}

// Echo calls to the reference server by our client over stdio, CALLERS threads sharing one
// connection, against the SDK's client. `ours_over_sdk` is our call rate over the SDK's (median
// round): 1 or above means our client keeps up with the server's own.
void BM_ReferenceEchoVsSdk(benchmark::State& state) {
    ReferenceBed& bed = reference_bed();
    if (!bed.error.empty()) {
        state.SkipWithError(bed.error.c_str());
        return;
    }
    const auto call = own_echo_call(state, bed);
    if (!call) return;
    rounds_against_sdk(state, *bed.sdk, static_cast<int>(state.range(0)), call);
}
BENCHMARK(BM_ReferenceEchoVsSdk)->Arg(1)->Arg(8)->Iterations(7)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same through the real application: `mcp_call_tool` commands over the bridge (each caller
// waiting for its answer on a kept-alive connection of its own) to the reference server the
// application started, against the SDK's client calling the server directly, and against our own
// client calling a server of its own directly (`ours_over_own_client`: the bridge's share).
void BM_AppCallToolVsSdk(benchmark::State& state) {
    ReferenceBed& bed = reference_bed();
    if (!bed.error.empty()) {
        state.SkipWithError(bed.error.c_str());
        return;
    }
    test::AppProcess* app = bed_app(bed);
    if (!app) {
        state.SkipWithError(bed.app_error.c_str());
        return;
    }
    const auto own_call = own_echo_call(state, bed);
    if (!own_call) return;
    // The CPU per call of each side's two processes, when they can be told apart: the
    // application and the one server it started, the SDK's client and the one server it started.
    CpuSides cpu;
    const auto app_children = test::live_children(app->pid());
    const auto sdk_children = test::live_children(bed.sdk->child->pid());
    const bool cpu_known = app_children.size() == 1 && sdk_children.size() == 1;
    if (cpu_known) {
        cpu.ours = {app->pid(), app_children[0], ::getpid()};
        cpu.sdk = {bed.sdk->child->pid(), sdk_children[0]};
    }
    const std::string call = R"({"serverId":"everything","toolName":"echo","arguments":{"message":"hi"}})";
    const uint16_t port = app->port();
    const httplib::Headers headers = {{"Authorization", "Bearer " + app->token()}};
    rounds_against_sdk(
        state, *bed.sdk, static_cast<int>(state.range(0)),
        [&] {
            // Each caller keeps its connection, as a page does.
            thread_local std::unique_ptr<httplib::Client> client;
            if (!client) {
                client = std::make_unique<httplib::Client>("127.0.0.1", port);
                client->set_keep_alive(true);
                client->set_tcp_nodelay(true);
            }
            auto reply = client->Post("/invoke/mcp_call_tool", headers, call, "application/json");
            return reply && reply->status == 200;
        },
        own_call, cpu_known ? &cpu : nullptr);
}
BENCHMARK(BM_AppCallToolVsSdk)->Arg(1)->Arg(8)->Iterations(7)->Unit(benchmark::kMillisecond)->UseRealTime();

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Each round: `node -e ""` from spawn to exit (the baseline), then the reference server from spawn
// through handshake and tool listing, as connecting a configured server does it (its stop is not
// counted).
void BM_ReferenceConnectVsBareNode(benchmark::State& state) {
    ::setenv("KESTRUNE_MCP_REFERENCE_DIR", KESTRUNE_MCP_REFERENCE_DIR_PATH, 0);
    const auto server = test::mcp_reference_program("mcp-server-everything");
    if (!server) {
        state.SkipWithError(test::mcp_reference_missing_text().c_str());
        return;
    }
    tools::McpClientManager manager;
    manager.upsert_config({.id = "everything", .name = "everything", .command = server->string(), .args = {"stdio"}});
    double bare = 0;
    double connect = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        auto node = platform::process::run({.program = "node",
                                            .args = {"-e", ""},
                                            .stdout_mode = platform::process::Stdio::null,
                                            .stderr_mode = platform::process::Stdio::null,
                                            .timeout = 30s});
        if (!node || node->exit_code != 0) {
            state.SkipWithError("node did not start");
            break;
        }
        bare += seconds_since(start);
        start = std::chrono::steady_clock::now();
        auto tools = tools::connect_mcp_server(manager, "everything");
        if (!tools) {
            state.SkipWithError(tools.error().full_text().c_str());
            break;
        }
        connect += seconds_since(start);
        state.PauseTiming();
        manager.stop("everything");
        state.ResumeTiming();
    }
    const double rounds = static_cast<double>(state.iterations());
    if (rounds == 0 || bare == 0) return;
    state.counters["bare_node_ms"] = bare * 1000 / rounds;
    state.counters["connect_ms"] = connect * 1000 / rounds;
    state.counters["connect_over_bare_node"] = connect / bare;
}
BENCHMARK(BM_ReferenceConnectVsBareNode)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // Stopped from outside, the run still ends the application it started and that application's
    // MCP server, the SDK's client and the servers of our own clients.
    kestrune::bench::end_children_when_stopped();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    kestrune::bench::hold_while_stopping();
    benchmark::Shutdown();
    return 0;
}
