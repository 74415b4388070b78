// MCP client throughput: tools/call round trips to the fake server's echo tool over stdio and
// Streamable HTTP with 1 and 8 callers on one connection; and the time from spawning the reference
// "everything" server over stdio to its tools listed, next to a bare `node` start of the same run.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>

#include "platform/process.hpp"
#include "support/mcp_reference.hpp"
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

void BM_EchoStdio(benchmark::State& state) { echo_round_trips(state, false); }
void BM_EchoHttp(benchmark::State& state) { echo_round_trips(state, true); }
BENCHMARK(BM_EchoStdio)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_EchoHttp)->Threads(1)->Threads(8)->UseRealTime();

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
        auto node = platform::process::run({.program = "node", .args = {"-e", ""}, .stdout_mode = platform::process::Stdio::null,
                                            .stderr_mode = platform::process::Stdio::null, .timeout = 30s});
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

BENCHMARK_MAIN();
