// Usage reports over the recorded model calls: get_usage_overview, usage_daily and
// export_usage_csv (one CSV line per call, written to a file the user chose). Each takes an
// optional start time in Unix milliseconds; without one every row counts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"

namespace kestrune::db {
struct UsageCsvRecord;
}

namespace kestrune::desktop {

class Dispatcher;
struct AppState;

inline constexpr std::string_view kUsagePathNotFileText = "path must be a file path";
// Followed by the trimmed target path.
inline constexpr std::string_view kUsageParentMissingText = "parent directory does not exist: ";
inline constexpr std::string_view kUsageCsvHeader =
    "recorded_at,model,input_tokens,output_tokens,cache_read_tokens,cache_write_tokens,latency_ms";

// The checked target of an export to a file the user chose: the path trimmed, not a folder, inside
// a folder that exists ("path must be a file path", "parent directory does not exist: " + path).
core::Result<std::filesystem::path> export_target(std::string_view path);

// A text as one CSV field: wrapped in double quotes, with each double quote doubled, when it holds
// a comma, a double quote, a line feed or a carriage return; otherwise unchanged.
std::string csv_field(std::string_view text);
// Unix milliseconds as the machine's local date and time "%Y-%m-%d %H:%M:%S" (the seconds
// truncated towards the past); a time the calendar cannot represent is its millisecond number.
std::string local_date_time_text(int64_t unix_ms);
// One record as its CSV line (seven fields, CRLF-ended), appended to `out`: the local time and the
// model name as fields, the counts in decimal, an absent count as an empty field.
void append_usage_csv_line(std::string& out, const db::UsageCsvRecord& record);

core::Result<nlohmann::json> get_usage_overview(AppState& state, std::optional<int64_t> start_ms);
core::Result<nlohmann::json> usage_daily(AppState& state, std::optional<int64_t> start_ms);
// Writes the UTF-8 byte-order mark, the header and one CRLF-ended line per selected call, oldest
// first, to the path (trimmed). The rows stream into a temporary sibling that replaces the target
// only once every row is written, so a failure leaves an earlier file at the path as it was.
// Gives the number of rows written.
core::Result<uint64_t> export_usage_csv(AppState& state, std::string_view path, std::optional<int64_t> start_ms);

void register_usage(Dispatcher& dispatcher);

}  // namespace kestrune::desktop
