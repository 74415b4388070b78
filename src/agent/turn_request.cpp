/*
 * Turns a turn's optional endpoint and request settings into one JSON object, leaving the settings
 * themselves unchanged.
 */
#include "agent/turn_request.hpp"

#include <nlohmann/json.hpp>

namespace kestrune::agent {

nlohmann::json model_settings_json(const TurnSettings& settings) {
    // Explicitly an object: with nothing set the result is {}, where a default-constructed json
    // would be null.
    auto out = nlohmann::json::object();
    if (settings.endpoint_mode) out["endpoint_mode"] = *settings.endpoint_mode;
    if (settings.endpoint_path) out["endpoint_path"] = *settings.endpoint_path;
    if (settings.request_overrides) out["request_overrides"] = settings.request_overrides->get();
    if (settings.request_headers) out["request_headers"] = settings.request_headers->get();
    return out;
}

}  // namespace kestrune::agent
