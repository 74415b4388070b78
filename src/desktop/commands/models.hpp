// Model commands: the models of each provider, the application's default model and the
// capability verdicts of a model (create_model, update_model, delete_model, list_models,
// clone_model, set_model_enabled, get_default_model, set_default_model,
// list_model_capabilities, set_model_capability).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/record.hpp"

namespace kestrune::db {
struct ModelCapability;
}

namespace kestrune::desktop {

class Dispatcher;

// A model's capability verdicts as the commands reply with them: a JSON array of their record
// forms, in the order given.
nlohmann::json model_capabilities_json(const std::vector<db::ModelCapability>& verdicts);

// One capability verdict as a caller states it; the texts are parsed when it is written.
struct ModelCapabilityInput {
    std::string capability;
    std::string support_level;
    std::optional<std::string> source;
    std::optional<double> confidence;
};
KESTRUNE_RECORD(ModelCapabilityInput)

// The "input" of create_model.
struct CreateModelInput {
    std::string provider_id;
    std::string model_key;
    std::string display_name;
    std::string endpoint_mode;
    std::optional<std::string> endpoint_path;
    std::optional<uint32_t> context_window_tokens;
    std::optional<uint32_t> max_output_tokens;
    std::optional<std::string> reasoning_effort;
    std::optional<std::string> request_overrides_json;
    std::optional<uint32_t> max_parallelism;
    std::optional<double> requests_per_second;
    std::vector<ModelCapabilityInput> capabilities;
    std::optional<std::string> request_headers_json;
    std::optional<std::string> notes;
};
KESTRUNE_RECORD(CreateModelInput)

// The "input" of update_model: a patch, except that the two token limits are always replaced
// (absent clears them).
struct UpdateModelInput {
    std::string id;
    std::optional<std::string> model_key;
    std::optional<std::string> display_name;
    std::optional<std::string> endpoint_mode;
    std::optional<std::string> endpoint_path;
    std::optional<uint32_t> context_window_tokens;
    std::optional<uint32_t> max_output_tokens;
    std::optional<std::string> reasoning_effort;
    std::optional<std::string> request_overrides_json;
    std::optional<bool> enabled;
    std::optional<uint32_t> max_parallelism;
    std::optional<double> requests_per_second;
    std::optional<std::string> request_headers_json;
    std::optional<std::string> notes;
};
KESTRUNE_RECORD(UpdateModelInput)

void register_models(Dispatcher& dispatcher);

}  // namespace kestrune::desktop
