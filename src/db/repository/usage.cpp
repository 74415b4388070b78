#include "db/repository/usage.hpp"

#include <nlohmann/json.hpp>

#include "db/pool.hpp"

namespace kestrune::db {

core::Result<UsageRecord> decode_usage_record_row(const Row& row) {
    UsageRecord out;
    out.id = TRY(row.uuid("id"));
    out.session_id = TRY(row.opt_uuid("session_id"));
    out.thread_id = TRY(row.opt_uuid("thread_id"));
    out.run_id = TRY(row.opt_uuid("run_id"));
    out.model_call_id = TRY(row.opt_uuid("model_call_id"));
    out.provider_id = TRY(row.text("provider_id"));
    out.model_id = TRY(row.text("model_id"));
    out.input_tokens = TRY(row.int64("input_tokens"));
    out.output_tokens = TRY(row.int64("output_tokens"));
    out.cache_read_tokens = TRY(row.opt_int64("cache_read_tokens"));
    out.cache_write_tokens = TRY(row.opt_int64("cache_write_tokens"));
    out.estimated_cost_micros = TRY(row.opt_int64("estimated_cost_micros"));
    out.latency_ms = TRY(row.opt_int64("latency_ms"));
    out.recorded_at_ms = TRY(row.int64("recorded_at_ms"));
    return out;
}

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

nlohmann::ordered_json serialize_daily_usage(const std::vector<DailyUsage>& days) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& day : days) {
        nlohmann::ordered_json entry = nlohmann::ordered_json::object();
        entry["day"] = day.day;
        entry["input_tokens"] = day.input_tokens;
        entry["output_tokens"] = day.output_tokens;
        out.push_back(std::move(entry));
    }
    return out;
}

}  // namespace kestrune::db
