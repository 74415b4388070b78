#include "tools/mcp/mcp_manager.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <mutex>

#include "db/repository/mcp_server.hpp"
#include "tools/mcp/mcp_names.hpp"
#include "tools/mcp/mcp_tools.hpp"

namespace kestrune::tools {

// std::less<> so that a string_view finds its key without a copy.
struct McpClientManager::Maps {
    mutable std::mutex configs_mutex;
    std::map<std::string, McpServerConfig, std::less<>> configs;
    mutable std::mutex tools_mutex;
    std::map<std::string, McpToolDescriptor, std::less<>> tools;
    mutable std::mutex running_mutex;
    std::map<std::string, McpHandle, std::less<>> running;
    // One per server id ever started; a mutex stays where it is for the manager's life.
    std::mutex starts_mutex;
    std::map<std::string, std::unique_ptr<std::mutex>, std::less<>> starts;
};

McpClientManager::McpClientManager() : maps_(std::make_shared<Maps>()) {}

void McpClientManager::upsert_config(McpServerConfig config) {
    McpServerConfig replaced;
    std::lock_guard lock(maps_->configs_mutex);
    auto& slot = maps_->configs[config.id];
    replaced = std::exchange(slot, std::move(config));
}

std::optional<McpServerConfig> McpClientManager::get_config(std::string_view id) const {
    std::lock_guard lock(maps_->configs_mutex);
    auto it = maps_->configs.find(id);
    if (it == maps_->configs.end()) return std::nullopt;
    return it->second;
}

std::chrono::milliseconds McpClientManager::call_limit(std::string_view id) const {
    std::lock_guard lock(maps_->configs_mutex);
    auto it = maps_->configs.find(id);
    return mcp_call_limit(it == maps_->configs.end() ? nullptr : &it->second);
}

bool McpClientManager::remove_config(std::string_view id) {
    std::lock_guard lock(maps_->configs_mutex);
    auto it = maps_->configs.find(id);
    if (it == maps_->configs.end()) return false;
    maps_->configs.erase(it);
    return true;
}

McpHandle McpClientManager::running_handle(std::string_view id) const {
    std::lock_guard lock(maps_->running_mutex);
    auto it = maps_->running.find(id);
    return it == maps_->running.end() ? nullptr : it->second;
}

bool McpClientManager::is_running(std::string_view id) const {
    std::lock_guard lock(maps_->running_mutex);
    return maps_->running.contains(id);
}

std::vector<std::string> McpClientManager::running_ids() const {
    std::vector<std::string> ids;
    std::lock_guard lock(maps_->running_mutex);
    ids.reserve(maps_->running.size());
    for (const auto& [id, handle] : maps_->running) ids.push_back(id);
    return ids;
}

std::vector<std::pair<std::string, McpHandle>> McpClientManager::running_snapshot() const {
    std::lock_guard lock(maps_->running_mutex);
    return {maps_->running.begin(), maps_->running.end()};
}

void McpClientManager::stop(std::string_view id) {
    McpHandle handle;
    {
        std::lock_guard lock(maps_->running_mutex);
        auto it = maps_->running.find(id);
        if (it != maps_->running.end()) {
            handle = std::move(it->second);
            maps_->running.erase(it);
        }
    }
    // The last holder's release ends the connection; no lock is held while it does.
    handle.reset();
    std::lock_guard lock(maps_->tools_mutex);
    std::erase_if(maps_->tools, [&](const auto& entry) { return entry.second.server_id == id; });
}

std::unique_lock<std::mutex> McpClientManager::start_lock(std::string_view id) {
    std::mutex* mutex = nullptr;
    {
        std::lock_guard lock(maps_->starts_mutex);
        auto it = maps_->starts.find(id);
        if (it == maps_->starts.end()) it = maps_->starts.emplace(std::string(id), std::make_unique<std::mutex>()).first;
        mutex = it->second.get();
    }
    return std::unique_lock(*mutex);
}

void McpClientManager::stop_all() {
    for (const auto& id : running_ids()) stop(id);
}

void McpClientManager::replace_tools(std::string_view server_id, std::string_view server_name,
                                     const std::vector<McpToolDescriptor>& descriptors) {
    // Keys are built before the lock is taken.
    std::vector<std::string> keys;
    keys.reserve(descriptors.size());
    for (const auto& d : descriptors) keys.push_back(mcp_tool_key(server_name, d.name));
    std::lock_guard lock(maps_->tools_mutex);
    std::erase_if(maps_->tools, [&](const auto& entry) { return entry.second.server_id == server_id; });
    for (std::size_t i = 0; i < descriptors.size(); ++i) maps_->tools.insert_or_assign(keys[i], descriptors[i]);
}

void McpClientManager::put_running(const std::string& id, McpHandle handle) {
    {
        std::lock_guard lock(maps_->running_mutex);
        std::swap(maps_->running[id], handle);
    }
    // `handle` now holds whatever was stored there before; it goes outside the lock.
}

std::vector<std::pair<std::string, McpToolDescriptor>> McpClientManager::tools_snapshot() const {
    std::lock_guard lock(maps_->tools_mutex);
    return {maps_->tools.begin(), maps_->tools.end()};
}

core::Result<std::vector<db::McpServerRecord>> reload_mcp_configs(db::Pool& pool, McpClientManager& manager) {
    auto rows = TRY(db::list_mcp_servers(pool));
    for (const auto& row : rows) manager.upsert_config(mcp_config_from_record(row));
    return rows;
}

}  // namespace kestrune::tools
