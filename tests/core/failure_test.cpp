#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <set>
#include <string>

#include "core/failure.hpp"

namespace {

namespace kc = kestrune::core;
using kc::FailureCode;
using kc::FailureValue;

static_assert(kc::as_str(FailureCode::provider_key_refused) == "provider_key_refused");
static_assert(kc::parse_failure_code("provider_circuit_open") == FailureCode::provider_circuit_open);
static_assert(kc::failure_spec(FailureCode::provider_circuit_open).value_count == 3);
static_assert(kc::failure_spec(FailureCode::provider_circuit_open).values[1] == FailureValue::count);
static_assert(kc::failure_spec(FailureCode::session_busy).value_count == 0);

TEST(Failure, TheTablesNameEachCodeAndValueOnceInTheirOwnWords) {
    std::set<std::string_view> codes;
    for (const auto& spec : kc::kFailureSpecs) {
        EXPECT_TRUE(codes.insert(spec.code).second) << "twice: " << spec.code;
        EXPECT_LE(spec.value_count, kc::kMaxFailureValues) << spec.code;
        // Names are what the page's dictionaries and placeholders use: lower case and underscores.
        for (char c : spec.code) EXPECT_TRUE((c >= 'a' && c <= 'z') || c == '_') << spec.code;
        std::set<FailureValue> seen;
        for (std::size_t i = 0; i < spec.value_count; ++i) {
            EXPECT_TRUE(seen.insert(spec.values[i]).second) << spec.code << " lists a value twice";
        }
        EXPECT_EQ(kc::parse_failure_code(spec.code), static_cast<FailureCode>(&spec - kc::kFailureSpecs.data()));
    }
    std::set<std::string_view> values;
    for (const auto& v : kc::kFailureValueSpecs) EXPECT_TRUE(values.insert(v.name).second) << v.name;
    for (const char* bad : {"", "Session_busy", "session busy", "session_busy "})
        EXPECT_FALSE(kc::parse_failure_code(bad));
}

TEST(Failure, IsWrittenAsItsCodeAndItsValuesInOrderWithNullForWhatIsNotKnown) {
    const auto f = kc::failure<FailureCode::provider_rate_limited>("walk", std::string("gpt-4o"), std::optional<int>{});
    EXPECT_EQ(kc::failure_json(f).dump(),
              R"({"code":"provider_rate_limited","values":{"model":"gpt-4o","provider":"walk","seconds":null}})");
    const auto refused =
        kc::failure<FailureCode::provider_key_refused>(std::optional<std::string>{}, "m", uint16_t{401});
    EXPECT_EQ(kc::failure_json(refused)["values"]["status"], 401);
    EXPECT_TRUE(kc::failure_json(refused)["values"]["provider"].is_null());
    ASSERT_NE(refused.value(FailureValue::status), nullptr);
    EXPECT_EQ(std::get<int64_t>(*refused.value(FailureValue::status)), 401);
    EXPECT_EQ(refused.value(FailureValue::folder), nullptr);
    EXPECT_EQ(kc::failure_json(kc::failure<FailureCode::session_busy>()).dump(),
              R"({"code":"session_busy","values":{}})");
}

TEST(Failure, ReadsBackOnlyTheFormItWrites) {
    const auto f = kc::failure<FailureCode::provider_circuit_open>("walk", 3, 6);
    EXPECT_EQ(kc::failure_from_json(kc::failure_json(f)), f);
    const struct {
        const char* text;
        bool reads;
    } cases[] = {
        {R"({"code":"session_busy","values":{}})", true},
        {R"({"code":"turn_timed_out","values":{"seconds":null}})", true},
        {R"({"code":"no_such_code","values":{}})", false},
        {R"({"code":"turn_timed_out","values":{}})", false},                        // a value missing
        {R"({"code":"turn_timed_out","values":{"seconds":"300"}})", false},         // of the wrong kind
        {R"({"code":"turn_timed_out","values":{"seconds":3,"path":"x"}})", false},  // one more than listed
        {R"({"code":"session_busy"})", false},
        {R"("session_busy")", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(kc::failure_from_json(nlohmann::json::parse(c.text)).has_value(), c.reads) << c.text;
}

TEST(Failure, TravelsWithItsErrorThroughTheContextAddedAroundIt) {
    kc::Error e = kc::with_failure(kc::Error("session is busy: a turn is already running"),
                                   kc::failure<FailureCode::session_busy>());
    kc::Error outer = std::move(e).context("send failed");
    ASSERT_NE(outer.failure(), nullptr);
    EXPECT_EQ(outer.failure()->code, FailureCode::session_busy);
    EXPECT_EQ(outer.full_text(), "send failed: session is busy: a turn is already running");
    EXPECT_EQ(kc::failure_json_of(kc::Error("plain"))["code"], "unclassified");
    auto failed = kc::fail("turn timed out after 300000ms", kc::failure<FailureCode::turn_timed_out>(300));
    EXPECT_EQ(kc::failure_json_of(failed.error())["values"]["seconds"], 300);
}

}  // namespace
