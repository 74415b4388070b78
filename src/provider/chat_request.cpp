#include "provider/chat_request.hpp"

#include <nlohmann/json.hpp>

#include "core/json.hpp"

namespace kestrune::provider {

std::optional<uint32_t> ChatRequest::effective_max_tokens() const {
    if (!max_tokens || *max_tokens == 0) return std::nullopt;
    return max_tokens;
}

const nlohmann::json* ChatRequest::config_member(std::string_view key) const {
    return core::json::member(model_config.get(), key);
}

std::optional<std::string> ChatRequest::config_string(std::string_view key) const {
    return core::json::string_member(model_config.get(), key);
}

nlohmann::json make_model_config(std::optional<std::string> endpoint_mode, std::optional<std::string> endpoint_path,
                                 std::optional<std::string_view> request_overrides_json,
                                 std::optional<std::string_view> request_headers_json) {
    nlohmann::json config = nlohmann::json::object();
    if (endpoint_mode) config["endpoint_mode"] = std::move(*endpoint_mode);
    if (endpoint_path) config["endpoint_path"] = std::move(*endpoint_path);
    if (request_overrides_json) {
        if (auto parsed = core::json::parse(*request_overrides_json)) config["request_overrides"] = std::move(*parsed);
    }
    if (request_headers_json) {
        if (auto parsed = core::json::parse(*request_headers_json)) config["request_headers"] = std::move(*parsed);
    }
    return config;
}

}  // namespace kestrune::provider
