// MCP client throughput: tools/call round trips to the fake server's echo tool over stdio and
// Streamable HTTP with 1 and 8 callers on one connection; the same calls to the reference
// "everything" server next to its own SDK client calling it (rounds alternating, one connection
// each), by our client and by the real application's `mcp_call_tool` command (with
// `--baseline-bin`, an earlier application's too, each on a data root of its own); and the time from
// spawning the reference server over stdio to its tools listed, next to a bare `node` start of
// the same run.
#include <benchmark/benchmark.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_binary.hpp"
#include "bench_stats.hpp"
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

// Alternating rounds of ours and the SDK's; reports the median of the rounds' rate ratios.
template <class Call>
void rounds_against_sdk(benchmark::State& state, SdkEcho& sdk, int callers, const Call& call) {
    constexpr int kCalls = 400;
    // Warm every side (the servers' first calls and Node's compiler, which speeds the SDK's
    // client up threefold over its first thousand calls or so) before measuring: otherwise the
    // ratio depends on which benchmark ran first.
    constexpr int kWarmCalls = 2000;
    if (threaded_round(callers, kWarmCalls, call) < 0 || sdk.round(callers, kWarmCalls) < 0) {
        state.SkipWithError("a warm-up round failed");
        return;
    }
    std::vector<double> ratios;
    double ours_ms = 0;
    double sdk_ms = 0;
    for (auto _ : state) {
        const double ours = threaded_round(callers, kCalls, call);
        const double theirs = sdk.round(callers, kCalls);
        if (ours <= 0 || theirs <= 0) {
            state.SkipWithError("a round failed");
            return;
        }
        ours_ms += ours;
        sdk_ms += theirs;
        ratios.push_back(theirs / ours);
    }
    const double rounds = static_cast<double>(ratios.size());
    state.counters["ours_calls_per_s"] = kCalls * rounds * 1000 / ours_ms;
    state.counters["sdk_calls_per_s"] = kCalls * rounds * 1000 / sdk_ms;
    state.counters["ours_over_sdk"] = bench::median(ratios);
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

    // The applications of the run, this tree's and the baseline's, each with the server
    // started in it (by binary).
    std::map<std::string, std::unique_ptr<test::AppProcess>> apps;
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

// The application `binary` with the reference server configured and started in it, on a data
// root of its own; null with `error` set when it did not come up.
test::AppProcess* bed_app(ReferenceBed& bed, const std::string& binary, std::string& error) {
    if (auto it = bed.apps.find(binary); it != bed.apps.end()) return it->second.get();
    test::AppProcessOptions options;
    options.binary = binary;
    options.env = {{"SPDLOG_LEVEL", "warn"}};
    auto app = test::AppProcess::start(options);
    if (!app) {
        error = app.error().full_text();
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
        error = "the application did not start the server: " + (started ? started->body : std::string());
        return nullptr;
    }
    return (bed.apps[binary] = std::move(*app)).get();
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

// A caller's kept-alive connection to the bridge, as a page keeps one: the same call's request
// written whole, its answer read by its length. Lean on purpose, so that a round's time is the
// application's and the server's, not a client library's. A connection left idle longer than the
// bridge keeps one (while the other sides run their rounds) is made anew before the next call,
// as a browser does.
class KeptCaller {
public:
    KeptCaller(uint16_t port, const std::string& token, const std::string& command, const std::string& body)
        : port_(port) {
        request_ = "POST /invoke/" + command + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                   "\r\nAuthorization: Bearer " + token +
                   "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                   body;
    }
    ~KeptCaller() { disconnect(); }
    KeptCaller(const KeptCaller&) = delete;
    KeptCaller& operator=(const KeptCaller&) = delete;

    // True when the call was answered 200.
    bool call() {
        if (fd_ >= 0 && std::chrono::steady_clock::now() - last_ > 500ms) disconnect();
        if (fd_ < 0 && !connect()) return false;
        if (::send(fd_, request_.data(), request_.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request_.size()))
            return false;
        buffer_.clear();
        std::size_t head_end = std::string::npos;
        std::size_t length = 0;
        for (;;) {
            char bytes[4096];
            const ssize_t n = ::recv(fd_, bytes, sizeof bytes, 0);
            if (n <= 0) return false;
            buffer_.append(bytes, static_cast<std::size_t>(n));
            if (head_end == std::string::npos) {
                head_end = buffer_.find("\r\n\r\n");
                if (head_end == std::string::npos) continue;
                const auto at = buffer_.find("Content-Length: ");
                if (at == std::string::npos || at > head_end) return false;
                length = std::strtoul(buffer_.c_str() + at + 16, nullptr, 10);
            }
            if (buffer_.size() >= head_end + 4 + length) {
                last_ = std::chrono::steady_clock::now();
                return buffer_.compare(0, 12, "HTTP/1.1 200") == 0;
            }
        }
    }

private:
    bool connect() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port_);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return true;
        disconnect();
        return false;
    }
    void disconnect() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    uint16_t port_;
    std::chrono::steady_clock::time_point last_{};
    int fd_ = -1;
    std::string request_;
    std::string buffer_;
};

double cpu_seconds_of(const std::vector<pid_t>& pids) {
    double total = 0;
    for (pid_t pid : pids) total += bench::process_cpu_seconds(pid);
    return total;
}

// One side of the comparison: an application making the calls through its bridge, or the SDK's
// client calling the server directly; per round its call rate and the CPU per call of the
// application (or the SDK's client) and of the server it talks to.
struct Side {
    std::string name;
    std::function<double(int callers, int calls)> round;  // milliseconds; negative on failure
    std::vector<pid_t> own;                               // the application, or the SDK's client
    std::vector<pid_t> server;                            // the server (and its keeper)
    std::vector<double> ms, cpu_us, server_cpu_us;
};

// `mcp_call_tool` echo calls through the real application (each caller waiting for its answer on a
// kept-alive connection of its own; the application calls the reference server it started) against
// the SDK's client calling the server directly, 1 and 8 callers, rounds alternating; with
// `--baseline-bin`, the earlier application makes the same calls in the same rounds, each
// application on a data root of its own.
void BM_AppCallToolVsSdk(benchmark::State& state) {
    ReferenceBed& bed = reference_bed();
    if (!bed.error.empty()) {
        state.SkipWithError(bed.error.c_str());
        return;
    }
    const int callers = static_cast<int>(state.range(0));
    std::vector<Side> sides;
    // A deque: a side's callers stay where they are as the next side's are added.
    std::deque<std::vector<std::unique_ptr<KeptCaller>>> kept;
    std::vector<std::pair<std::string, std::string>> binaries = {{"ours", bench::kestrune_binary()}};
    if (const auto base = bench::baseline_binary(); !base.empty()) binaries.emplace_back("baseline", base);
    const std::string call = R"({"serverId":"everything","toolName":"echo","arguments":{"message":"hi"}})";
    for (const auto& [name, binary] : binaries) {
        std::string error;
        test::AppProcess* app = bed_app(bed, binary, error);
        if (!app) {
            state.SkipWithError((name + ": " + error).c_str());
            return;
        }
        auto& callers_of = kept.emplace_back();
        for (int c = 0; c < callers; ++c)
            callers_of.push_back(std::make_unique<KeptCaller>(app->port(), app->token(), "mcp_call_tool", call));
        Side side{.name = name, .own = {app->pid()}, .server = test::live_descendants(app->pid())};
        side.round = [&callers_of](int n, int calls) {
            std::atomic<bool> failed{false};
            std::vector<std::thread> threads;
            const int each = (calls + n - 1) / n;
            const auto start = std::chrono::steady_clock::now();
            for (int c = 0; c < n; ++c)
                threads.emplace_back([&, c] {
                    for (int i = 0; i < each; ++i)
                        if (!callers_of[c]->call()) failed = true;
                });
            for (auto& t : threads) t.join();
            return failed ? -1.0 : seconds_since(start) * 1000;
        };
        sides.push_back(std::move(side));
    }
    Side sdk{.name = "sdk", .own = {bed.sdk->child->pid()}, .server = test::live_descendants(bed.sdk->child->pid())};
    sdk.round = [&bed](int n, int calls) { return bed.sdk->round(n, calls); };
    sides.push_back(std::move(sdk));

    constexpr int kCalls = 400;
    // Warm every side (the servers' first calls and Node's compiler, which speeds the SDK's
    // client up threefold over its first thousand calls or so) before measuring.
    for (auto& side : sides)
        if (side.round(callers, 2000) < 0) return state.SkipWithError((side.name + ": a warm-up round failed").c_str());
    for (auto _ : state) {
        for (auto& side : sides) {
            const double own_before = cpu_seconds_of(side.own);
            const double server_before = cpu_seconds_of(side.server);
            const double ms = side.round(callers, kCalls);
            if (ms <= 0) return state.SkipWithError((side.name + ": a round failed").c_str());
            side.ms.push_back(ms);
            side.cpu_us.push_back((cpu_seconds_of(side.own) - own_before) * 1e6 / kCalls);
            side.server_cpu_us.push_back((cpu_seconds_of(side.server) - server_before) * 1e6 / kCalls);
        }
    }
    const Side& theirs = sides.back();
    for (const Side& side : sides) {
        state.counters[side.name + "_calls_per_s"] = kCalls * 1000 / bench::median(side.ms);
        state.counters[side.name + (side.name == "sdk" ? "_client_cpu_us" : "_cpu_us")] = bench::median(side.cpu_us);
        state.counters[side.name + "_server_cpu_us"] = bench::median(side.server_cpu_us);
        if (&side == &theirs) continue;
        // The rate over the SDK's: the SDK's time over this side's, round by round.
        const auto over_sdk = bench::paired_ratios(theirs.ms, side.ms);
        state.counters[side.name + "_over_sdk"] = bench::median(over_sdk);
        state.counters[side.name + "_over_sdk_p25"] = bench::quantile(over_sdk, 0.25);
        state.counters[side.name + "_over_sdk_p75"] = bench::quantile(over_sdk, 0.75);
    }
    if (sides.size() == 3) {
        const auto cpu = bench::paired_ratios(sides[0].cpu_us, sides[1].cpu_us);
        state.counters["cpu_over_baseline"] = bench::median(cpu);
        state.counters["cpu_over_baseline_p25"] = bench::quantile(cpu, 0.25);
        state.counters["cpu_over_baseline_p75"] = bench::quantile(cpu, 0.75);
    }
}
BENCHMARK(BM_AppCallToolVsSdk)->Arg(1)->Arg(8)->Iterations(9)->Unit(benchmark::kMillisecond)->UseRealTime();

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
    kestrune::bench::take_baseline_argument(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    kestrune::bench::hold_while_stopping();
    benchmark::Shutdown();
    return 0;
}
