#include "tools/tool_args.hpp"

#include <nlohmann/json.hpp>

#include "core/json.hpp"

namespace kestrune::tools {

std::string arg_text(const nlohmann::json& args, std::string_view key, std::string fallback) {
    return core::json::string_member(args, key).value_or(std::move(fallback));
}

bool arg_bool(const nlohmann::json& args, std::string_view key, bool fallback) {
    const nlohmann::json* value = core::json::member(args, key);
    return value && value->is_boolean() ? value->get<bool>() : fallback;
}

std::uint64_t arg_u64(const nlohmann::json& args, std::string_view key, std::uint64_t fallback) {
    return core::json::count_member(args, key).value_or(fallback);
}

nlohmann::json text_property(const char* description) {
    return nlohmann::json{{"type", "string"}, {"description", description}};
}

nlohmann::json property(const char* type, const char* description, const nlohmann::json& fallback) {
    return nlohmann::json{{"type", type}, {"description", description}, {"default", fallback}};
}

nlohmann::json object_schema(nlohmann::json properties, const std::vector<std::string>& required) {
    nlohmann::json schema{{"type", "object"}, {"properties", std::move(properties)}};
    if (!required.empty()) schema["required"] = required;
    return schema;
}

}  // namespace kestrune::tools
