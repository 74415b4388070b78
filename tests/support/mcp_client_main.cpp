// kestrune-mcp-client: our MCP client on its own, against a Streamable HTTP server, for the MCP
// conformance suite (which starts it with the server's URL as last argument and names its
// scenario in MCP_CONFORMANCE_SCENARIO) and for trying a server by hand.
//
//   kestrune-mcp-client URL [TOOL [ARGUMENTS-JSON]]
//
// Connects (initialize, "notifications/initialized"), lists the tools and prints their names, then
// calls TOOL (or the tool the scenario calls: "add_numbers" with two numbers for "tools_call",
// "test_reconnection" for "sse-retry") and prints the result; then ends the session. Exit code 0
// on success, 1 with the reason on standard error otherwise.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "tools/mcp/mcp_client.hpp"
#include "tools/mcp/mcp_http.hpp"

namespace {

using namespace kestrune;
using namespace std::chrono_literals;

struct Call {
    std::string tool;
    nlohmann::json arguments;
};

// The call a conformance scenario expects; none for a scenario that only connects.
std::optional<Call> scenario_call(std::string_view scenario) {
    if (scenario == "tools_call") return Call{"add_numbers", {{"a", 2}, {"b", 3}}};
    if (scenario == "sse-retry") return Call{"test_reconnection", nlohmann::json::object()};
    return std::nullopt;
}

int fail(std::string_view what, const core::Error& error) {
    std::fprintf(stderr, "kestrune-mcp-client: %.*s: %s\n", static_cast<int>(what.size()), what.data(),
                 error.full_text().c_str());
    return 1;
}

int run(int argc, char** argv) {
    if (argc < 2 || argc > 4) {
        std::fprintf(stderr, "usage: kestrune-mcp-client URL [TOOL [ARGUMENTS-JSON]]\n");
        return 2;
    }
    std::optional<Call> call;
    if (argc >= 3) {
        call = Call{argv[2], nlohmann::json::object()};
        if (argc == 4) {
            auto arguments = core::json::parse(argv[3]);
            if (!arguments) return fail("arguments", arguments.error());
            call->arguments = *arguments;
        }
    } else if (const char* scenario = std::getenv("MCP_CONFORMANCE_SCENARIO")) {
        call = scenario_call(scenario);
    }

    core::CancellationToken cancel;
    auto client = tools::McpClient::connect(tools::make_mcp_http_channel(argv[1], {}),
                                            tools::mcp_deadline_after(20s), cancel);
    if (!client) return fail("initialize", client.error());
    std::printf("connected, protocol %s\n", (*client)->protocol_version().c_str());

    auto listed = (*client)->list_all("tools/list", "tools", tools::mcp_deadline_after(20s), cancel);
    if (!listed) return fail("tools/list", listed.error());
    for (const auto& tool : *listed) std::printf("tool %s\n", tool.value("name", "").c_str());

    if (call) {
        auto result = (*client)->call_tool(call->tool, call->arguments, tools::mcp_deadline_after(20s), cancel);
        if (!result) return fail("tools/call " + call->tool, result.error());
        std::printf("%s\n", core::json::dump(*result).c_str());
        if (result->value("isError", false)) {
            std::fprintf(stderr, "kestrune-mcp-client: %s answered with an error result\n", call->tool.c_str());
            return 1;
        }
    }
    (*client)->close();
    return 0;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
