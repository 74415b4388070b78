// The context commands of a thread: get_context_info (what the next turn would put before the
// model, with a token breakdown of messages, tool definitions, system prompt, skills and
// workspace rules) and compact_context (an extractive summary row for the older items, chained
// after the thread's latest summary; no model is asked).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/repository/item.hpp"

namespace kestrune::desktop {

class Dispatcher;

inline constexpr uint32_t kDefaultKeepRecent = 20;
inline constexpr int32_t kCompactPageSize = 500;
inline constexpr std::size_t kSummaryLineTextBytes = 200;
inline constexpr uint64_t kContextInfoTokenBudget = 100000;
inline constexpr uint32_t kContextInfoItemLimit = 100;

// A quarter token per byte, truncated.
uint64_t estimate_text_tokens(std::string_view text);

// The summary text of the candidate items (ascending ordinal): the header line, then one line per
// item that has one.
std::string compact_summary_text(const std::vector<db::Item>& candidates);

// Registers get_context_info and compact_context.
void register_context(Dispatcher& dispatcher);

}  // namespace kestrune::desktop
