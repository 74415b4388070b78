#include "agent/model_call_log.hpp"

#include <string>

#include "core/log.hpp"
#include "security/redact.hpp"

namespace kestrune::agent {

void log_failed_model_call(std::string_view provider, std::string_view model, const provider::ProviderError& error) {
    if (error.kind == provider::ProviderErrorKind::Cancelled) return;
    const std::string status = error.status_code ? std::to_string(*error.status_code) : std::string("none");
    core::log::warn("kestrune_agent::model_call", "model call failed",
                    {{"provider", provider},
                     {"model", model},
                     {"category", provider::as_str(error.kind)},
                     {"status", status},
                     {"error", security::redact_text(error.message)}});
}

}  // namespace kestrune::agent
