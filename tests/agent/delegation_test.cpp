/*
 * Checks three protocol records: the validation of a delegation envelope, and the reading and
 * writing of task usage and task budgets as JSON. Validation gives back either nothing or a single
 * error text, so cases with several faults also fix the order of the checks. The usage and budget
 * cases go through core::json::from_text, where only success or failure matters, and a few results
 * are then written out and compared with exact text.
 */
#include <gtest/gtest.h>

#include "protocol/delegation.hpp"

namespace kestrune::protocol {
namespace {

// An envelope that passes every check, so each case below needs to state only what it changes. Its
// max_depth of 3 is what the chain cases are measured against.
DelegationEnvelope valid() {
    DelegationEnvelope e;
    e.schema_version = 1;
    e.capability = "agent.delegate";
    e.instruction = "summarise the log";
    e.max_depth = 3;
    e.max_tokens = 50000;
    e.timeout_ms = 120000;
    return e;
}

TEST(DelegationEnvelope, Checks) {
    struct Case {
        const char* name;
        std::function<void(DelegationEnvelope&)> change;
        // No value means that the envelope must be accepted.
        std::optional<std::string> error;
    };
    // Four ids against a max_depth of 3. They are all equal, which does no harm as only the length
    // of the chain is tested here.
    const std::vector<std::string> chain4(4, "0190a1b2-0000-7000-8000-000000000001");
    // Blank means more than empty: spaces, tabs, line breaks and the non-ASCII spaces of the
    // Unicode case all count as no text.
    const Case cases[] = {
        {"valid", [](DelegationEnvelope&) {}, std::nullopt},
        {"version 2 wins over everything",
         [&](DelegationEnvelope& e) {
             // Three faults at once; the version must be the one reported, so it is checked before
             // the other two.
             e.schema_version = 2;
             e.capability = "";
             e.ancestor_chain = chain4;
         },
         "unsupported delegation schema version 2"},
        {"version 0", [](DelegationEnvelope& e) { e.schema_version = 0; }, "unsupported delegation schema version 0"},
        {"blank capability", [](DelegationEnvelope& e) { e.capability = "   "; }, "delegation capability is required"},
        {"unicode blank capability", [](DelegationEnvelope& e) { e.capability = "\xE3\x80\x80\xC2\xA0"; },
         "delegation capability is required"},
        {"both blank reports capability",
         [](DelegationEnvelope& e) {
             e.capability = "";
             e.instruction = "\t";
         },
         "delegation capability is required"},
        {"blank instruction", [](DelegationEnvelope& e) { e.instruction = "\n "; }, "delegation instruction is required"},
        {"chain of 3 passes", [&](DelegationEnvelope& e) { e.ancestor_chain.assign(3, chain4[0]); }, std::nullopt},
        {"chain of 4 fails", [&](DelegationEnvelope& e) { e.ancestor_chain = chain4; },
         "delegation ancestor chain exceeds max_depth"},
        {"depth 0 empty chain", [](DelegationEnvelope& e) { e.max_depth = 0; }, std::nullopt},
    };
    for (const auto& c : cases) {
        // A new envelope for each case, so no change leaks into the next one.
        auto e = valid();
        c.change(e);
        EXPECT_EQ(validate_delegation_envelope(e), c.error) << c.name;
    }
    // The limit is inclusive: with max_depth 3, chains of 0, 1, 2 and 3 ids pass and the fourth id
    // is one too many. In the same way a depth of 0 accepts an empty chain.
    for (std::size_t n = 0; n <= 3; ++n) {
        auto e = valid();
        e.ancestor_chain.assign(n, chain4[0]);
        EXPECT_EQ(validate_delegation_envelope(e), std::nullopt) << n;
    }
}

}  // namespace
}  // namespace kestrune::protocol

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/record.hpp"
#include "protocol/task_usage.hpp"

namespace kestrune::protocol {
namespace {

// A usage record can be an object or a positional list. The four counters are required and must be
// unsigned integers, up to the full 64 bits; the three keys after them may be null or left out.
TEST(TaskRecords, UsageReadAndWrite) {
    struct Case {
        const char* text;
        bool ok;
    };
    // An unknown field such as "note" is ignored, but a repeated field is refused. So are 1.0,
    // which is no integer in JSON terms here, and a list with more than seven entries.
    const Case cases[] = {
        {R"({"input_tokens":1,"output_tokens":2,"cost_micros":3,"elapsed_ms":4})", true},
        {R"({"input_tokens":1,"output_tokens":2,"cost_micros":3,"elapsed_ms":4,"note":"x","model_key":null})", true},
        {R"({"input_tokens":18446744073709551615,"output_tokens":0,"cost_micros":0,"elapsed_ms":0})", true},
        {R"([1,2,3,4,"p","m","pool"])", true},
        // The list form may leave the three texts off at the end, never a counter.
        {R"([1,2,3,4])", true},
        {R"([1,2,3,4,"p"])", true},
        {R"([1,2,3,4,null,"m"])", true},
        {R"([1,2,3])", false},
        {R"([1,2,3,4,5])", false},
        {R"({"input_tokens":1,"output_tokens":2,"cost_micros":3})", false},
        {R"({"input_tokens":null,"output_tokens":2,"cost_micros":3,"elapsed_ms":4})", false},
        {R"({"input_tokens":1.0,"output_tokens":2,"cost_micros":3,"elapsed_ms":4})", false},
        {R"({"input_tokens":-1,"output_tokens":2,"cost_micros":3,"elapsed_ms":4})", false},
        {R"({"input_tokens":1,"input_tokens":1,"output_tokens":2,"cost_micros":3,"elapsed_ms":4})", false},
        {R"({"input_tokens":1,"output_tokens":2,"cost_micros":3,"elapsed_ms":4,"pool_key":5})", false},
        {R"([1,2,3,4,"p","m","pool","extra"])", false},
        {R"("usage")", false},
    };
    for (const auto& c : cases) {
        auto read = core::json::from_text<TaskUsage>(c.text);
        // The error is read only when there is no value, since the conditional evaluates just one
        // side.
        EXPECT_EQ(read.has_value(), c.ok) << c.text << (read ? "" : " -> " + read.error().full_text());
    }
    auto short_list = core::json::from_text<TaskUsage>(R"([1,2,3,4,"p"])");
    ASSERT_TRUE(short_list);
    // The fifth position of the list is the provider; the two positions left off stay empty.
    EXPECT_EQ(short_list->provider_key, std::optional<std::string>("p"));
    EXPECT_EQ(short_list->model_key, std::nullopt);
    EXPECT_EQ(short_list->pool_key, std::nullopt);
    auto four = core::json::from_text<TaskUsage>(R"({"input_tokens":1,"output_tokens":2,"cost_micros":3,"elapsed_ms":4})");
    ASSERT_TRUE(four);
    // Absent texts are written as null rather than dropped, and the fields come out in
    // alphabetical order, so the text can be compared exactly.
    EXPECT_EQ(core::json::dump(task_usage_json(*four)),
              R"({"cost_micros":3,"elapsed_ms":4,"input_tokens":1,"model_key":null,"output_tokens":2,"pool_key":null,"provider_key":null})");
}

// Every limit of a budget is optional, so an empty object is valid.
TEST(TaskRecords, BudgetReadAndWrite) {
    struct Case {
        const char* text;
        bool ok;
    };
    // Unlike the usage list, the list form must have exactly three entries, with null for a limit
    // that is not set.
    const Case cases[] = {
        {"{}", true},          {R"({"max_tokens":0})", true}, {"[null,5,null]", true},
        {R"({"timeout_ms":2.5})", false}, {R"({"timeout_ms":-1})", false}, {R"({"max_tokens":"5"})", false},
        {"[1,2]", false},      {"[1,2,3,4]", false},          {R"({"max_tokens":1,"max_tokens":2})", false},
        {"7", false},
    };
    for (const auto& c : cases) {
        auto read = core::json::from_text<TaskBudget>(c.text);
        EXPECT_EQ(read.has_value(), c.ok) << c.text << (read ? "" : " -> " + read.error().full_text());
    }
    auto empty = core::json::from_text<TaskBudget>("{}");
    ASSERT_TRUE(empty);
    EXPECT_EQ(core::json::dump(task_budget_json(*empty)), R"({"max_cost_micros":null,"max_tokens":null,"timeout_ms":null})");
    auto zero = core::json::from_text<TaskBudget>(R"({"max_tokens":0})");
    ASSERT_TRUE(zero);
    // A limit of 0 is a value of its own and must not be read as no limit.
    EXPECT_EQ(zero->max_tokens, std::optional<uint64_t>(0));
}

}  // namespace
}  // namespace kestrune::protocol
