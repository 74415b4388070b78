// ChatRequest: what every model call takes (model, conversation, system prompt, tools, sampling
// settings and the model's endpoint settings), and ToolDefinition, a tool offered to the model.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "provider/json_box.hpp"
#include "provider/message.hpp"

namespace kestrune::provider {

struct ToolDefinition {
    std::string name;
    std::string description;
    JsonBox parameters;  // the JSON Schema of the arguments
    bool operator==(const ToolDefinition&) const = default;
};

struct ChatRequest {
    std::string model;
    std::vector<ModelMessage> messages;
    std::optional<std::string> system;
    std::vector<ToolDefinition> tools;  // empty: no tool field is sent
    std::optional<float> temperature;
    std::optional<uint32_t> max_tokens;  // 0 counts as absent: use effective_max_tokens()
    std::optional<std::string> reasoning_effort;
    // Endpoint and request settings read by key ("endpoint_mode", "endpoint_path",
    // "request_headers", "request_overrides", "prompt_cache"); anything but an object has no keys.
    JsonBox model_config;

    // The output-token limit to send: none when unset or 0.
    std::optional<uint32_t> effective_max_tokens() const;
    // The member `key` of model_config; null when model_config is not an object or lacks it.
    const nlohmann::json* config_member(std::string_view key) const;
    // The member `key` when it is a JSON string.
    std::optional<std::string> config_string(std::string_view key) const;
};

// Builds the model_config of a request from a model's stored settings: the endpoint mode and
// path as given, and the request-override and request-header JSON texts parsed; a text that is
// absent or does not parse as JSON leaves its key out.
nlohmann::json make_model_config(std::optional<std::string> endpoint_mode, std::optional<std::string> endpoint_path,
                                 std::optional<std::string_view> request_overrides_json,
                                 std::optional<std::string_view> request_headers_json);

}  // namespace kestrune::provider
