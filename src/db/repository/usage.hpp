// The `usage_records` table: token accounting per model call, and the reports over it: the usage
// overview (totals, per model, per local day), token sums per local day and model, and the rows
// of the CSV export. Reports name a model by its display name, else its key, else the raw model id
// of the row (a deleted model); local days follow the machine's time zone as SQLite applies it.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/record.hpp"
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
KESTRUNE_RECORD(DailyUsage)
// The "daily" member of the usage overview: an array of {"day", "input_tokens",
// "output_tokens"} objects in this order.
nlohmann::ordered_json serialize_daily_usage(const std::vector<DailyUsage>& days);

// Every count and sum of the reports below is read from a signed 64-bit value and clamped at 0.
struct UsageModelRow {
    std::string model_id;
    std::string model_name;
    int64_t input_tokens = 0;
    int64_t output_tokens = 0;
    int64_t call_count = 0;

    bool operator==(const UsageModelRow&) const = default;
};
KESTRUNE_RECORD(UsageModelRow)

struct UsageOverview {
    int64_t total_input_tokens = 0;
    int64_t total_output_tokens = 0;
    int64_t total_calls = 0;
    // Most tokens (input + output) first.
    std::vector<UsageModelRow> models;
    // Oldest day first.
    std::vector<DailyUsage> daily;

    bool operator==(const UsageOverview&) const = default;
};
KESTRUNE_RECORD(UsageOverview)

// One local day's usage of one model.
struct UsageDailyRow {
    std::string day;
    UsageModelRow usage;

    bool operator==(const UsageDailyRow&) const = default;
};

// One recorded call as the CSV export writes it (values as stored, not clamped).
struct UsageCsvRecord {
    int64_t recorded_at_ms = 0;
    std::string model_name;
    int64_t input_tokens = 0;
    int64_t output_tokens = 0;
    std::optional<int64_t> cache_read_tokens;
    std::optional<int64_t> cache_write_tokens;
    std::optional<int64_t> latency_ms;

    bool operator==(const UsageCsvRecord&) const = default;
};

// Each report selects the rows recorded at or after `start_ms`, or every row without it.
// The overview: totals, per model and per local day, three statements one after the other.
core::Result<UsageOverview> usage_overview(Pool& pool, std::optional<int64_t> start_ms);
// Token sums per local day and model: oldest day first, within a day most tokens first.
core::Result<std::vector<UsageDailyRow>> usage_by_day_and_model(Pool& pool, std::optional<int64_t> start_ms);
// Hands each selected row to `each`, oldest first, while the statement runs (nothing is collected);
// the first error from `each` ends the walk and is returned. Gives the number of rows handed over.
core::Result<uint64_t> for_each_usage_csv_record(Pool& pool, std::optional<int64_t> start_ms,
                                                 const std::function<core::Status(const UsageCsvRecord&)>& each);

// JSON forms, members in declaration order (a daily row: "day", then the model row's members).
nlohmann::ordered_json serialize_usage_overview(const UsageOverview& overview);
nlohmann::ordered_json serialize_usage_daily_rows(const std::vector<UsageDailyRow>& rows);

}  // namespace kestrune::db
