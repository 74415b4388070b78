#include "db/repository/usage.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "core/record_impl.hpp"
#include "db/pool.hpp"
#include "db/row_columns.hpp"

namespace kestrune::db {
namespace usage_repo {

// The filter of every report: the start time is bound to both parameters, so that NULL selects
// every row.
constexpr std::string_view kTotalsSql =
    "SELECT\n"
    "                COALESCE(SUM(input_tokens), 0) AS total_input,\n"
    "                COALESCE(SUM(output_tokens), 0) AS total_output,\n"
    "                COUNT(*) AS call_count\n"
    "               FROM usage_records\n"
    "               WHERE (? IS NULL OR recorded_at_ms >= ?)";
// The columns of a per-model row (model id and name, token sums, call count) over the records
// since the start filter, joined to the model for its name.
#define KESTRUNE_USAGE_BY_MODEL_COLUMNS                                                             \
    "                ur.model_id AS model_id,\n"                                                    \
    "                COALESCE(MAX(m.display_name), MAX(m.model_key), ur.model_id) AS model_name,\n" \
    "                COALESCE(SUM(ur.input_tokens), 0) AS input_tokens,\n"                          \
    "                COALESCE(SUM(ur.output_tokens), 0) AS output_tokens,\n"                        \
    "                COUNT(*) AS call_count\n"                                                      \
    "               FROM usage_records ur\n"                                                        \
    "               LEFT JOIN models m ON m.id = ur.model_id\n"                                     \
    "               WHERE (? IS NULL OR ur.recorded_at_ms >= ?)\n"

constexpr std::string_view kByModelSql = "SELECT\n" KESTRUNE_USAGE_BY_MODEL_COLUMNS
                                         "               GROUP BY ur.model_id\n"
                                         "               ORDER BY (SUM(ur.input_tokens) + SUM(ur.output_tokens)) DESC";
constexpr std::string_view kByDaySql =
    "SELECT\n"
    "                strftime('%Y-%m-%d', recorded_at_ms / 1000, 'unixepoch', 'localtime') AS day,\n"
    "                COALESCE(SUM(input_tokens), 0) AS input_tokens,\n"
    "                COALESCE(SUM(output_tokens), 0) AS output_tokens\n"
    "               FROM usage_records\n"
    "               WHERE (? IS NULL OR recorded_at_ms >= ?)\n"
    "               GROUP BY day\n"
    "               ORDER BY day ASC";
constexpr std::string_view kByDayAndModelSql =
    "SELECT\n"
    "                date(ur.recorded_at_ms / 1000, 'unixepoch', 'localtime') AS day,\n" KESTRUNE_USAGE_BY_MODEL_COLUMNS
    "               GROUP BY day, ur.model_id\n"
    "               ORDER BY day ASC, (SUM(ur.input_tokens) + SUM(ur.output_tokens)) DESC";
constexpr std::string_view kCsvSql =
    "SELECT\n"
    "                ur.recorded_at_ms AS recorded_at_ms,\n"
    "                COALESCE(m.display_name, m.model_key, ur.model_id) AS model_name,\n"
    "                ur.input_tokens AS input_tokens,\n"
    "                ur.output_tokens AS output_tokens,\n"
    "                ur.cache_read_tokens AS cache_read_tokens,\n"
    "                ur.cache_write_tokens AS cache_write_tokens,\n"
    "                ur.latency_ms AS latency_ms\n"
    "               FROM usage_records ur\n"
    "               LEFT JOIN models m ON m.id = ur.model_id\n"
    "               WHERE (? IS NULL OR ur.recorded_at_ms >= ?)\n"
    "               ORDER BY ur.recorded_at_ms ASC";

Params start_filter(std::optional<int64_t> start_ms) {
    return {start_ms, start_ms};
}

// Totals are sums of counts: a negative stored value reads as 0. The overview with its totals only.
KESTRUNE_ROW_DECODER(decode_totals_row, UsageOverview, (total_input_tokens, kAtLeastZero, {}, "total_input"),
                     (total_output_tokens, kAtLeastZero, {}, "total_output"),
                     (total_calls, kAtLeastZero, {}, "call_count"))

KESTRUNE_ROW_DECODER(decode_usage_model_row, UsageModelRow, model_id, model_name, (input_tokens, kAtLeastZero),
                     (output_tokens, kAtLeastZero), (call_count, kAtLeastZero))

KESTRUNE_ROW_DECODER(decode_day_row, DailyUsage, day, (input_tokens, kAtLeastZero), (output_tokens, kAtLeastZero))

KESTRUNE_ROW_DECODER(decode_day_model_row, UsageDailyRow, day, (usage, decode_usage_model_row))

KESTRUNE_ROW_DECODER(decode_csv_row, UsageCsvRecord, recorded_at_ms, model_name, input_tokens, output_tokens,
                     cache_read_tokens, cache_write_tokens, latency_ms)

}  // namespace usage_repo

KESTRUNE_ROW_DECODER(decode_usage_record_row, UsageRecord, (id, kId), (session_id, kId), (thread_id, kId),
                     (run_id, kId), (model_call_id, kId), provider_id, model_id, input_tokens, output_tokens,
                     cache_read_tokens, cache_write_tokens, estimated_cost_micros, latency_ms, recorded_at_ms)

core::Status insert_usage_record(Pool& pool, const UsageRecord& r) {
    TRY(pool.execute(
        "INSERT INTO usage_records (id, session_id, thread_id, run_id, model_call_id, provider_id, model_id, "
        "input_tokens, output_tokens, cache_read_tokens, cache_write_tokens, estimated_cost_micros, latency_ms, "
        "recorded_at_ms) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {r.id, r.session_id, r.thread_id, r.run_id, r.model_call_id, r.provider_id, r.model_id, r.input_tokens,
         r.output_tokens, r.cache_read_tokens, r.cache_write_tokens, r.estimated_cost_micros, r.latency_ms,
         r.recorded_at_ms}));
    return {};
}

KESTRUNE_RECORD_FIELDS(DailyUsage, day, input_tokens, output_tokens)
KESTRUNE_RECORD_FIELDS(UsageModelRow, model_id, model_name, input_tokens, output_tokens, call_count)
KESTRUNE_RECORD_FIELDS(UsageOverview, total_input_tokens, total_output_tokens, total_calls, models, daily)

nlohmann::ordered_json serialize_daily_usage(const std::vector<DailyUsage>& days) {
    return core::json::to_ordered(days);
}

core::Result<UsageOverview> usage_overview(Pool& pool, std::optional<int64_t> start_ms) {
    namespace d = usage_repo;
    auto totals = TRY(pool.query_opt(d::kTotalsSql, d::start_filter(start_ms), d::decode_totals_row));
    UsageOverview out = totals ? std::move(*totals) : UsageOverview{};
    out.models = TRY(pool.query_all(d::kByModelSql, d::start_filter(start_ms), d::decode_usage_model_row));
    out.daily = TRY(pool.query_all(d::kByDaySql, d::start_filter(start_ms), d::decode_day_row));
    return out;
}

core::Result<std::vector<UsageDailyRow>> usage_by_day_and_model(Pool& pool, std::optional<int64_t> start_ms) {
    return pool.query_all(usage_repo::kByDayAndModelSql, usage_repo::start_filter(start_ms),
                          usage_repo::decode_day_model_row);
}

core::Result<uint64_t> for_each_usage_csv_record(Pool& pool, std::optional<int64_t> start_ms,
                                                 const std::function<core::Status(const UsageCsvRecord&)>& each) {
    uint64_t count = 0;
    TRY(pool.with([&](Conn& conn) -> core::Status {
        return conn.for_each(usage_repo::kCsvSql, usage_repo::start_filter(start_ms),
                             [&](const Row& row) -> core::Status {
                                 auto record = TRY(usage_repo::decode_csv_row(row));
                                 TRY(each(record));
                                 ++count;
                                 return core::ok();
                             });
    }));
    return count;
}

nlohmann::ordered_json serialize_usage_overview(const UsageOverview& overview) {
    return core::json::to_ordered(overview);
}

// Each row flat: the day, then the model's fields.
nlohmann::ordered_json serialize_usage_daily_rows(const std::vector<UsageDailyRow>& rows) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& r : rows) {
        nlohmann::ordered_json row = nlohmann::ordered_json::object();
        row["day"] = r.day;
        row.update(core::json::to_ordered(r.usage));
        out.push_back(std::move(row));
    }
    return out;
}

}  // namespace kestrune::db
