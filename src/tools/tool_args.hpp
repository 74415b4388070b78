// Lenient readers of a built-in tool's arguments: a key that is missing, or holds another JSON type
// than the reader wants, gives the fallback (a model's call is never refused for its types alone).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::tools {

std::string arg_text(const nlohmann::json& args, std::string_view key, std::string fallback = {});
bool arg_bool(const nlohmann::json& args, std::string_view key, bool fallback);
// Only a non-negative whole number counts.
std::uint64_t arg_u64(const nlohmann::json& args, std::string_view key, std::uint64_t fallback);

// The schema of a text argument: {"type": "string", "description": description}.
nlohmann::json text_property(const char* description);
// The schema of an argument of `type` with its description and the value a call without it gets.
nlohmann::json property(const char* type, const char* description, const nlohmann::json& fallback);
// {"type": "object", "properties": properties, "required": required}; no "required" when none is.
nlohmann::json object_schema(nlohmann::json properties, const std::vector<std::string>& required = {});

}  // namespace kestrune::tools
