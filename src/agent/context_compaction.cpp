/*
 * Turns the older part of a thread into one stored text row. The thread's latest summary decides
 * where reading starts; the items after it are paged into memory, the newest ones are cut off,
 * unfinished work is filtered out, and the rest is rendered line by line. The ordinals stored with
 * the new row are the starting point of the next run, so successive summaries form a chain.
 */
#include "agent/context_compaction.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <utility>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/unicode.hpp"
#include "db/pool.hpp"

namespace kestrune::agent {

namespace compaction_detail {

// Gives no line for a message without text and for the kinds not listed here. Content is parsed
// with exceptions turned off, so malformed JSON yields a discarded value instead of throwing.
std::optional<std::string> summary_line(const db::Item& item) {
    const auto content = nlohmann::json::parse(item.content_json, nullptr, false);
    switch (item.kind) {
        case db::ItemKind::Message: {
            auto text = core::json::string_member(content, "text");
            if (!text || text->empty()) return std::nullopt;
            std::string_view role = item.role ? db::as_str(*item.role) : std::string_view("unknown");
            return fmt::format("- [{}] {}", role, core::unicode::truncate_bytes(*text, kSummaryLineTextBytes));
        }
        case db::ItemKind::ToolCall:
            return fmt::format("- [tool_call] {}", core::json::string_member(content, "name").value_or("?"));
        case db::ItemKind::ToolResult: {
            bool success = false;
            if (content.is_object()) {
                // A result counts as a success only when the member is a real boolean true; a
                // missing member, or a string such as "true", reads as failed. The type check
                // comes first because get<bool> throws on another type.
                auto it = content.find("success");
                success = it != content.end() && it->is_boolean() && it->get<bool>();
            }
            return fmt::format("- [tool_result] {} — {}", core::json::string_member(content, "name").value_or("?"),
                               success ? "success" : "failed");
        }
        case db::ItemKind::AgentMessage:
            return fmt::format("- [agent_message] {}",
                               core::unicode::truncate_bytes(core::json::string_member(content, "text").value_or(""),
                                                             kSummaryLineTextBytes));
        default:
            return std::nullopt;
    }
}

}  // namespace compaction_detail

std::string compact_summary_text(const std::vector<db::Item>& candidates) {
    if (candidates.empty()) return {};
    // The count and range cover every candidate, including those that yield no line: ordinals 4, 5
    // and 7 give "Compacted 3 items (ordinal 4 to 7):" even if 5 is an empty message.
    std::string text = fmt::format("Compacted {} items (ordinal {} to {}):\n", candidates.size(),
                                   candidates.front().ordinal, candidates.back().ordinal);
    for (const auto& item : candidates) {
        if (auto line = compaction_detail::summary_line(item)) {
            text += "\n";
            text += *line;
        }
    }
    return text;
}

core::Result<std::optional<db::SessionSummary>> compact_thread(db::Pool& pool, std::string_view session_id,
                                                               std::string_view thread_id, uint32_t keep_recent) {
    using Summary = std::optional<db::SessionSummary>;
    const std::optional<db::SessionSummary> latest = TRY(db::latest_session_summary(pool, thread_id));
    int32_t after = latest ? latest->covered_to_ordinal : 0;

    std::vector<db::Item> items;
    for (;;) {
        auto page = TRY(db::list_items_after(pool, thread_id, after, kCompactPageSize));
        if (page.empty()) break;
        // Moving the cursor to the page's last ordinal is what lets the loop end, on the first
        // empty page.
        after = page.back().ordinal;
        for (auto& item : page) items.push_back(std::move(item));
    }
    // This check also keeps the unsigned subtraction below from wrapping. The recent items are
    // counted before the filter, unfinished ones included: 25 items with 20 kept leave the 5
    // oldest to consider.
    if (items.size() <= keep_recent) return Summary{};
    items.resize(items.size() - keep_recent);

    std::vector<db::Item> candidates;
    for (auto& item : items) {
        // Unfinished calls and tasks are never summarised.
        const bool unfinished = (item.kind == db::ItemKind::ToolCall || item.kind == db::ItemKind::AgentTask) &&
                                item.status == db::ItemStatus::Streaming;
        if (!unfinished) candidates.push_back(std::move(item));
    }
    if (candidates.empty()) return Summary{};

    // The newest row by time is the one in force, so a summary written within the same
    // millisecond as the previous one is stamped after it: otherwise the read-back and the next
    // compaction could pick the older row and summarise the same items again.
    int64_t created_at = core::now_ms();
    // Also covers a clock that was set back: with a latest stamp of 1000 and a clock at 990, the
    // new row gets 1001.
    if (latest && created_at <= latest->created_at_ms) created_at = latest->created_at_ms + 1;
    db::NewSessionSummary summary;
    summary.session_id = std::string(session_id);
    summary.thread_id = std::string(thread_id);
    summary.summary_text = compact_summary_text(candidates);
    summary.covered_from_ordinal = candidates.front().ordinal;
    summary.covered_to_ordinal = candidates.back().ordinal;
    summary.created_at_ms = created_at;
    TRY(db::insert_session_summary(pool, summary));
    return db::latest_session_summary(pool, thread_id);
}

}  // namespace kestrune::agent
