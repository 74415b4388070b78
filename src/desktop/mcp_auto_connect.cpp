#include "desktop/mcp_auto_connect.hpp"

#include "core/log.hpp"
#include "db/repository/mcp_server.hpp"
#include "security/redact.hpp"
#include "tools/mcp/mcp_connect.hpp"

namespace kestrune::desktop {
namespace mcp_auto_connect_detail {
constexpr std::string_view kTarget = "kestrune_desktop_lib::commands";
}

void auto_connect_mcp_servers(db::Pool* pool, tools::McpClientManager& mcp, const core::CancellationToken& cancel) {
    using mcp_auto_connect_detail::kTarget;
    if (!pool) {
        core::log::error(kTarget, kMcpLoadFailedLog, {{"error", "store is not open"}});
        return;
    }
    auto records = tools::reload_mcp_configs(*pool, mcp);
    if (!records) {
        core::log::error(kTarget, kMcpLoadFailedLog, {{"error", records.error().full_text()}});
        return;
    }
    for (const auto& record : *records) {
        if (cancel.is_cancelled()) return;
        // Only what the user enabled runs; a server still waiting for confirmation never does.
        if (!record.enabled || record.confirm_required) continue;
        // A server the user started meanwhile is left running as it is.
        auto tools = tools::connect_mcp_server(mcp, record.id, cancel, tools::McpStart::unless_running);
        // A connect cut short by the application's exit is no failure of the server.
        if (cancel.is_cancelled()) return;
        if (tools) {
            core::log::info(kTarget, kMcpAutoConnectedLog,
                            {{"server", record.name}, {"tools", static_cast<unsigned long>(tools->size())}});
        } else {
            // The text can carry the server's URL, and a URL can carry a token.
            core::log::warn(kTarget, kMcpAutoConnectFailedLog,
                            {{"server", record.name}, {"error", security::redact_text(tools.error().full_text())}});
        }
    }
}

void McpAutoConnect::start(std::shared_ptr<db::Pool> pool, tools::McpClientManager mcp) {
    if (worker_.joinable()) return;
    worker_ = std::thread([pool = std::move(pool), mcp = std::move(mcp), cancel = cancel_]() mutable {
        auto_connect_mcp_servers(pool.get(), mcp, cancel);
    });
}

void McpAutoConnect::stop() {
    cancel_.cancel();
    join();
}

void McpAutoConnect::join() {
    if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

}  // namespace kestrune::desktop
