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

// The second pass over a diagnostics bundle, for secrets that member names do not give away:
// every text goes through redact_url, a text holding a JSON object or array is redacted as JSON
// (both passes) and written back, and every value inside an object named "env" or "headers"
// (ASCII case ignored) is masked. Member names are never changed.
nlohmann::json redact_diagnostic_texts(const nlohmann::json& value);

// A text (a URL, or a text holding URLs) without the "user:password@" before any URL's host, then
// through redact_text (so "?key=..." is masked too).
std::string redact_url(std::string_view text);

}  // namespace kestrune::security
