/*
 * Checks how a tool registry and a list of granted names become tool definitions, and pins the
 * exact schema of the delegation tool. Stub tools go into a registry through registry_of,
 * build_tool_definitions selects and orders them, and names_of reduces the result to names that
 * can be compared. The cases fix one contract: granted tools lead in grant order, and MCP tools
 * left out of the grants follow in no fixed order.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/tool_definitions.hpp"
#include "core/json.hpp"

namespace kestrune::agent {
namespace {

// Description and schema title are both derived from the name, so a definition that was paired
// with another tool's data shows up in the comparison.
class NamedTool final : public tools::Tool {
public:
    explicit NamedTool(std::string name) : name_(std::move(name)) {}
    std::string name() const override { return name_; }
    std::string description() const override { return "desc of " + name_; }
    tools::RiskLevel risk_level() const override { return tools::RiskLevel::Medium; }
    nlohmann::json input_schema() const override { return {{"type", "object"}, {"title", name_}}; }
    tools::ToolOutput execute(const nlohmann::json&, const tools::ToolContext&) const override {
        return tools::ToolOutput::ok(nlohmann::json::object());
    }

private:
    std::string name_;
};

tools::ToolRegistry registry_of(std::initializer_list<const char*> names) {
    tools::ToolRegistry r;
    for (const char* n : names) r.register_tool(std::make_shared<NamedTool>(n));
    return r;
}

std::vector<std::string> names_of(const std::vector<provider::ToolDefinition>& defs) {
    std::vector<std::string> out;
    for (const auto& d : defs) out.push_back(d.name);
    return out;
}

TEST(ToolDefinitions, OrderAndSelection) {
    auto registry = registry_of({"file.read", "file.write", "shell.exec", "mcp__fs__read", "mcp__fs__write"});
    struct Case {
        std::vector<std::string> grants;
        std::vector<std::string> head;     // fixed leading part
        std::set<std::string> mcp_tail;    // ungranted MCP tools, any order
    };
    // In the third case "nope" is dropped because no tool has that name, while the repeated
    // "shell.exec" is kept twice. The second shows that "agent.delegate" comes after the
    // registered grants even when granted first, and the fourth that "Agent.Delegate" does not
    // match it.
    const Case cases[] = {
        {{}, {}, {"mcp__fs__read", "mcp__fs__write"}},
        {{"agent.delegate", "file.read"}, {"file.read", "agent.delegate"}, {"mcp__fs__read", "mcp__fs__write"}},
        {{"shell.exec", "nope", "file.read", "shell.exec"},
         {"shell.exec", "file.read", "shell.exec"},
         {"mcp__fs__read", "mcp__fs__write"}},
        {{"mcp__fs__write", "Agent.Delegate", "agent.delegate"},
         {"mcp__fs__write", "agent.delegate"},
         {"mcp__fs__read"}},
    };
    for (const auto& c : cases) {
        auto defs = build_tool_definitions(registry, c.grants);
        auto names = names_of(defs);
        // Must stop the test on a mismatch: the iterators below step head.size() places from the
        // start and would run past the end of a shorter list.
        ASSERT_EQ(names.size(), c.head.size() + c.mcp_tail.size());
        EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + c.head.size()), c.head);
        EXPECT_EQ(std::set<std::string>(names.begin() + c.head.size(), names.end()), c.mcp_tail);
        for (const auto& d : defs) {
            // The delegation tool is not in the registry, so it has no stub text to compare with.
            if (d.name == "agent.delegate") continue;
            EXPECT_EQ(d.description, "desc of " + d.name);
            EXPECT_EQ((*d.parameters)["title"], d.name);
        }
    }
}

TEST(ToolDefinitions, DelegateSchemaText) {
    auto def = delegate_tool_definition();
    EXPECT_EQ(def.name, "agent.delegate");
    EXPECT_EQ(def.description,
              "Delegate a bounded task to another configured agent. The child inherits no additional permissions.");
    // Compares the whole serialised text, so a changed bound, such as depth 0 to 3 or at most 4
    // ancestors, fails here.
    EXPECT_EQ(core::json::dump(*def.parameters),
              R"({"additionalProperties":false,"properties":{"_ancestor_chain":{"items":{"format":"uuid","type":"string"},)"
              R"("maxItems":4,"type":"array"},"_delegation_depth":{"maximum":3,"minimum":0,"type":"integer"},)"
              R"("target_agent_id":{"format":"uuid","type":"string"},"task_content":{"maxLength":20000,"minLength":1,)"
              R"("type":"string"}},"required":["target_agent_id","task_content"],"type":"object"})");
}

}  // namespace
}  // namespace kestrune::agent
