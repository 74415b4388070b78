// The lenient argument readers of the built-in tools, and a tool made from its spec and its call.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

#include "tools/tool.hpp"
#include "tools/tool_args.hpp"

namespace kestrune::tools {
namespace {

using nlohmann::json;

TEST(ToolArgs, ReadersFallBackOnAbsentOrMistypedValues) {
    struct Case {
        const char* name;
        json args;
        std::string text;
        bool flag;
        std::uint64_t count;
    };
    const Case cases[] = {
        {"all given", {{"k", "v"}, {"b", true}, {"n", 7}}, "v", true, 7},
        {"absent keys", json::object(), "fallback", false, 42},
        {"not an object", json::array({"v", true, 7}), "fallback", false, 42},
        {"null values", {{"k", nullptr}, {"b", nullptr}, {"n", nullptr}}, "fallback", false, 42},
        {"other types", {{"k", 5}, {"b", "true"}, {"n", "7"}}, "fallback", false, 42},
        {"a negative count", {{"n", -1}}, "fallback", false, 42},
        {"a fractional count", {{"n", 1.5}}, "fallback", false, 42},
        {"the largest count", {{"n", UINT64_MAX}}, "fallback", false, UINT64_MAX},
        {"an empty text", {{"k", ""}}, "", false, 42},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(arg_text(c.args, "k", "fallback"), c.text);
        EXPECT_EQ(arg_bool(c.args, "b", false), c.flag);
        EXPECT_EQ(arg_u64(c.args, "n", 42), c.count);
    }
    EXPECT_EQ(arg_text(json::object(), "k"), "");
    EXPECT_EQ(text_property("Where"), (json{{"type", "string"}, {"description", "Where"}}));
}

TEST(MadeTool, AnswersItsSpecAndRunsItsCall) {
    const json schema{{"type", "object"}, {"properties", {{"text", text_property("What to echo")}}}};
    ToolPtr tool = make_tool({"test.echo", "Echo the text", RiskLevel::Medium, schema}, [](const json& arguments,
                                                                                           const ToolContext& context) {
        return ToolOutput::ok({{"echo", arg_text(arguments, "text")}, {"session", context.session_id}});
    });
    EXPECT_EQ(tool->name(), "test.echo");
    EXPECT_EQ(tool->description(), "Echo the text");
    EXPECT_EQ(tool->risk_level(), RiskLevel::Medium);

    // Each caller gets its own schema: changing one leaves the tool's as it was.
    json first = tool->input_schema();
    EXPECT_EQ(first, schema);
    first["properties"].clear();
    EXPECT_EQ(tool->input_schema(), schema);

    ToolContext context;
    context.session_id = "s-1";
    const ToolOutput out = tool->execute({{"text", "hi"}}, context);
    EXPECT_TRUE(out.success);
    EXPECT_EQ(*out.output, (json{{"echo", "hi"}, {"session", "s-1"}}));

    ToolRegistry registry;
    registry.register_tool(tool);
    ASSERT_EQ(registry.specs().size(), 1u);
    EXPECT_EQ(registry.specs()[0], (ToolSpec{"test.echo", "Echo the text", RiskLevel::Medium, schema}));
}

}  // namespace
}  // namespace kestrune::tools
