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

#include "core/field_list.hpp"
#include "core/record.hpp"
#include "db/repository/provider.hpp"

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

// The "input" of create_model: the model's settings as the page sends them, the endpoint mode
// as its text.
struct CreateModelInput {
    std::string provider_id;
    KESTRUNE_MODEL_SETTINGS(KESTRUNE_FIELD_INPUT)
    std::vector<ModelCapabilityInput> capabilities;
};
KESTRUNE_RECORD(CreateModelInput)

// The "input" of update_model: a patch of the settings, except that the two token limits are
// always replaced (absent clears them).
struct UpdateModelInput {
    std::string id;
    KESTRUNE_MODEL_SETTINGS(KESTRUNE_FIELD_INPUT_EDIT)
    std::optional<bool> enabled;
};
KESTRUNE_RECORD(UpdateModelInput)

void register_models(Dispatcher& dispatcher);

}  // namespace kestrune::desktop
