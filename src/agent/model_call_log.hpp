// The one log line of a failed model call: which provider, what kind of failure and the HTTP
// status, so that a failing key or service shows in the log at the default level.
#pragma once

#include <string_view>

#include "provider/provider_error.hpp"

namespace kestrune::agent {

// WARN "model call failed" with provider (the configured name, else its id), model, category,
// status (when the service answered) and the error text (already masked by the client). A
// cancelled call is no failure and logs nothing.
void log_failed_model_call(std::string_view provider, std::string_view model, const provider::ProviderError& error);

}  // namespace kestrune::agent
