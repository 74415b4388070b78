// Redaction: keeps secrets out of everything the application shows, logs or exports. Pure
// functions; each returns a copy and leaves its input unchanged.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace kestrune::security {

inline constexpr std::string_view kFullMask = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";
inline constexpr std::string_view kShortMask = "****";
inline constexpr std::string_view kHalfMask = "\u2022\u2022\u2022\u2022";
inline constexpr std::string_view kDiagnosticOmission = "[omitted from diagnostic]";

// True when a member name names a secret ("X-Api-Key", "refresh.token", "client secret"...).
bool is_secret_key(std::string_view name);

// Masks the values that follow well-known secret markers ("bearer ", "api_key=", "cookie: "...).
std::string redact_text(std::string_view text);

// Masks the values of secret-named members, also inside "_json" members whose text holds JSON.
nlohmann::json redact_json(const nlohmann::json& value);

// Masks secret-named members and replaces bulky or private content members with the omission
// text, for the diagnostics bundle.
nlohmann::json redact_diagnostic_record(const nlohmann::json& value);

}  // namespace kestrune::security
