// The `usage_records` table: token accounting per model call, and the daily rows of the usage
// overview.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "db/connection.hpp"

namespace kestrune::db {

class Pool;

// One row of `usage_records`: the accounting of one model call.
struct UsageRecord {
    std::string id;
    std::optional<std::string> session_id;
    std::optional<std::string> thread_id;
    std::optional<std::string> run_id;
    std::optional<std::string> model_call_id;
    std::string provider_id;
    std::string model_id;
    int64_t input_tokens = 0;
    int64_t output_tokens = 0;
    std::optional<int64_t> cache_read_tokens;
    std::optional<int64_t> cache_write_tokens;
    std::optional<int64_t> estimated_cost_micros;
    std::optional<int64_t> latency_ms;
    int64_t recorded_at_ms = 0;

    bool operator==(const UsageRecord&) const = default;
};

core::Result<UsageRecord> decode_usage_record_row(const Row& row);
// Writes all fourteen columns as given.
core::Status insert_usage_record(Pool& pool, const UsageRecord& record);

// One local calendar day of the usage overview ("YYYY-MM-DD").
struct DailyUsage {
    std::string day;
    int64_t input_tokens = 0;
    int64_t output_tokens = 0;

    bool operator==(const DailyUsage&) const = default;
};
// The "daily" member of the usage overview: an array of {"day", "input_tokens",
// "output_tokens"} objects in this order.
nlohmann::ordered_json serialize_daily_usage(const std::vector<DailyUsage>& days);

}  // namespace kestrune::db
