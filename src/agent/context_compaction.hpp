// Compaction of a thread's context: an extractive summary row for the older items, chained after
// the thread's latest summary; no model is asked. This is the only writer of summary rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "db/repository/item.hpp"

namespace kestrune::db {
class Pool;
}

namespace kestrune::agent {

inline constexpr uint32_t kDefaultKeepRecent = 20;
inline constexpr int32_t kCompactPageSize = 500;
inline constexpr std::size_t kSummaryLineTextBytes = 200;

// The summary text of the candidate items (ascending ordinal): the header line, then one line per
// item that has one.
std::string compact_summary_text(const std::vector<db::Item>& candidates);

// Summarises the thread's items after its latest summary, all but the `keep_recent` newest, and
// leaving out unfinished tool calls and tasks; stores the summary and gives the summary now in
// force. No value when there is nothing to summarise.
core::Result<std::optional<db::SessionSummary>> compact_thread(db::Pool& pool, std::string_view session_id,
                                                               std::string_view thread_id, uint32_t keep_recent);

}  // namespace kestrune::agent
