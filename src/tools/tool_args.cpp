#include "tools/tool_args.hpp"

#include <nlohmann/json.hpp>

namespace kestrune::tools {

namespace tool_args_detail {

const nlohmann::json* member(const nlohmann::json& args, std::string_view key) {
    if (!args.is_object()) return nullptr;
    auto it = args.find(key);
    return it == args.end() ? nullptr : &*it;
}

}  // namespace tool_args_detail

std::string arg_text(const nlohmann::json& args, std::string_view key, std::string fallback) {
    const nlohmann::json* value = tool_args_detail::member(args, key);
    return value && value->is_string() ? value->get<std::string>() : fallback;
}

bool arg_bool(const nlohmann::json& args, std::string_view key, bool fallback) {
    const nlohmann::json* value = tool_args_detail::member(args, key);
    return value && value->is_boolean() ? value->get<bool>() : fallback;
}

std::uint64_t arg_u64(const nlohmann::json& args, std::string_view key, std::uint64_t fallback) {
    const nlohmann::json* value = tool_args_detail::member(args, key);
    if (value && value->is_number_unsigned()) return value->get<std::uint64_t>();
    if (value && value->is_number_integer() && value->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value->get<std::int64_t>());
    return fallback;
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
