/*
 * Offers tools by name alone: each pass appends to one vector, so the model sees the definitions
 * in grant order first, the delegate tool next and the MCP tools last, in the registry's own
 * order. The delegate schema is built here from constants and has no registry lookup behind it.
 */
#include "agent/tool_definitions.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace kestrune::agent {

nlohmann::json delegate_tool_parameters() {
    using J = nlohmann::json;
    J uuid_string = {{"type", "string"}, {"format", "uuid"}};
    J properties = J::object();
    properties["target_agent_id"] = uuid_string;
    properties["task_content"] = {{"type", "string"}, {"minLength", 1}, {"maxLength", 20000}};
    properties["_delegation_depth"] = {{"type", "integer"}, {"minimum", 0}, {"maximum", 3}};
    // A run starts at depth 0 with a chain holding its own agent id, so four entries leave room
    // for one more id at each level up to depth 3.
    properties["_ancestor_chain"] = {{"type", "array"}, {"items", uuid_string}, {"maxItems", 4}};
    J schema = J::object();
    schema["type"] = "object";
    schema["required"] = J::array({"target_agent_id", "task_content"});
    schema["properties"] = std::move(properties);
    // With extra members refused, the two underscore fields have to be declared above for a call
    // carrying them to match the schema.
    schema["additionalProperties"] = false;
    return schema;
}

provider::ToolDefinition delegate_tool_definition() {
    return {std::string(kDelegateToolName), std::string(kDelegateToolDescription), delegate_tool_parameters()};
}

std::vector<provider::ToolDefinition> build_tool_definitions(const tools::ToolRegistry& registry,
                                                             const std::vector<std::string>& grants) {
    std::vector<provider::ToolDefinition> out;
    for (const auto& grant : grants) {
        if (auto tool = registry.get(grant)) {
            out.push_back({tool->name(), tool->description(), tool->input_schema()});
        }
    }
    if (std::find(grants.begin(), grants.end(), kDelegateToolName) != grants.end()) {
        out.push_back(delegate_tool_definition());
    }
    for (auto& spec : registry.specs()) {
        if (!spec.name.starts_with("mcp__")) continue;
        // The first pass has already added a granted MCP tool, so without this check it would be
        // offered twice. The moves on the next line empty the spec, which is why both name tests
        // come before them.
        if (std::find(grants.begin(), grants.end(), spec.name) != grants.end()) continue;
        out.push_back({std::move(spec.name), std::move(spec.description), std::move(spec.parameters)});
    }
    return out;
}

}  // namespace kestrune::agent
