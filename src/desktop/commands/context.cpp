#include "desktop/commands/context.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>
#include <utility>

#include "agent/model_context.hpp"
#include "agent/tool_definitions.hpp"
#include "agent/turn_plan.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/uuid.hpp"
#include "db/pool.hpp"
#include "db/repository/session.hpp"
#include "desktop/dispatcher.hpp"
#include "desktop/error_text.hpp"
#include "desktop/state.hpp"
#include "desktop/workspace_folder.hpp"
#include "tools/mcp/mcp_tools.hpp"

namespace kestrune::desktop {

namespace context_cmd {

constexpr std::string_view kTarget = "kestrune_desktop_lib::commands";

using Reply = core::Result<nlohmann::json>;

// At most `limit` bytes of the text, never ending inside a UTF-8 sequence.
std::string_view cut_text(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text;
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

std::optional<std::string> text_member(const nlohmann::json& content, const char* key) {
    if (!content.is_object()) return std::nullopt;
    auto it = content.find(key);
    if (it == content.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<std::string> summary_line(const db::Item& item) {
    const auto content = nlohmann::json::parse(item.content_json, nullptr, false);
    switch (item.kind) {
        case db::ItemKind::Message: {
            auto text = text_member(content, "text");
            if (!text || text->empty()) return std::nullopt;
            std::string_view role = item.role ? db::as_str(*item.role) : std::string_view("unknown");
            return fmt::format("- [{}] {}", role, cut_text(*text, kSummaryLineTextBytes));
        }
        case db::ItemKind::ToolCall:
            return fmt::format("- [tool_call] {}", text_member(content, "name").value_or("?"));
        case db::ItemKind::ToolResult: {
            bool success = false;
            if (content.is_object()) {
                auto it = content.find("success");
                success = it != content.end() && it->is_boolean() && it->get<bool>();
            }
            return fmt::format("- [tool_result] {} — {}", text_member(content, "name").value_or("?"),
                               success ? "success" : "failed");
        }
        case db::ItemKind::AgentMessage:
            return fmt::format("- [agent_message] {}",
                               cut_text(text_member(content, "text").value_or(""), kSummaryLineTextBytes));
        default:
            return std::nullopt;
    }
}

nlohmann::json summary_json(const db::SessionSummary& s) {
    nlohmann::json j = nlohmann::json::object();
    j["covered_from_ordinal"] = s.covered_from_ordinal;
    j["covered_to_ordinal"] = s.covered_to_ordinal;
    j["created_at_ms"] = s.created_at_ms;
    j["id"] = s.id;
    j["model_id"] = s.model_id ? nlohmann::json(*s.model_id) : nlohmann::json(nullptr);
    j["session_id"] = s.session_id;
    j["summary_text"] = s.summary_text;
    j["thread_id"] = s.thread_id;
    return j;
}

Reply compact_body(CommandContext& ctx, const Args& args) {
    const uint32_t keep = args.opt_u32("keepRecent").value_or(kDefaultKeepRecent);
    const std::string session_id = TRY(parse_id(args.text("sessionId")));
    const std::string thread_id = TRY(parse_id(args.text("threadId")));
    db::Pool& pool = *ctx.state.pool;

    auto latest = db::latest_session_summary(pool, thread_id);
    if (!latest) return core::fail(store_error(std::move(latest).error()));
    int32_t after = *latest ? (*latest)->covered_to_ordinal : 0;

    std::vector<db::Item> items;
    for (;;) {
        auto page = db::list_items_after(pool, thread_id, after, kCompactPageSize);
        if (!page) return core::fail(store_error(std::move(page).error()));
        if (page->empty()) break;
        after = page->back().ordinal;
        for (auto& item : *page) items.push_back(std::move(item));
    }
    if (items.size() <= keep) return nlohmann::json(nullptr);
    items.resize(items.size() - keep);

    std::vector<db::Item> candidates;
    for (auto& item : items) {
        // Unfinished calls and tasks are never summarised.
        const bool unfinished = (item.kind == db::ItemKind::ToolCall || item.kind == db::ItemKind::AgentTask) &&
                                item.status == db::ItemStatus::Streaming;
        if (!unfinished) candidates.push_back(std::move(item));
    }
    if (candidates.empty()) return nlohmann::json(nullptr);

    const std::string text = compact_summary_text(candidates);
    // The newest row by time is the one in force, so a summary written within the same
    // millisecond as the previous one is stamped after it: otherwise the read-back and the next
    // compaction could pick the older row and summarise the same items again.
    int64_t created_at = core::now_ms();
    if (*latest && created_at <= (*latest)->created_at_ms) created_at = (*latest)->created_at_ms + 1;
    db::NewSessionSummary summary;
    summary.session_id = session_id;
    summary.thread_id = thread_id;
    summary.summary_text = text;
    summary.covered_from_ordinal = candidates.front().ordinal;
    summary.covered_to_ordinal = candidates.back().ordinal;
    summary.created_at_ms = created_at;
    auto inserted = db::insert_session_summary(pool, summary);
    if (!inserted) return core::fail(store_error(std::move(inserted).error()));

    auto stored = db::latest_session_summary(pool, thread_id);
    if (!stored) return core::fail(store_error(std::move(stored).error()));
    if (!*stored) return nlohmann::json(nullptr);
    return summary_json(**stored);
}

Reply info_body(CommandContext& ctx, const Args& args) {
    const std::string thread_id = TRY(parse_id(args.text("threadId")));
    db::Pool& pool = *ctx.state.pool;

    agent::ContextConfig config{ctx.state.pool, kContextInfoTokenBudget, kContextInfoItemLimit};
    auto stats = agent::build_model_context(config, thread_id);
    if (!stats) return core::fail(store_error(std::move(stats).error()));

    const agent::ThreadTurnPreview preview = agent::preview_thread_turn(pool, thread_id, refused_places(ctx.state));
    const std::string system_prompt =
        preview.agent && preview.agent->system_prompt ? *preview.agent->system_prompt : "";
    const std::string& rules = preview.workspace_rules;
    const std::vector<std::string>& grants = preview.tool_grants;

    const auto registry = tools::run_tool_registry(ctx.state.mcp);
    const auto definitions = agent::build_tool_definitions(registry, grants);
    uint64_t system_tools = 0;
    try {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const auto& def : definitions) {
            nlohmann::ordered_json entry;
            entry["name"] = def.name;
            entry["description"] = def.description;
            entry["parameters"] = nlohmann::ordered_json::parse(def.parameters->dump());
            list.push_back(std::move(entry));
        }
        system_tools = estimate_text_tokens(list.dump());
    } catch (const std::exception& e) {
        core::log::debug(kTarget, "tool definitions could not be measured", {{"error", e.what()}});
    }

    nlohmann::json reply = agent::context_stats_json(*stats);
    nlohmann::json breakdown = nlohmann::json::object();
    breakdown["messages"] = stats->estimated_tokens;
    breakdown["project_context"] = estimate_text_tokens(rules);
    breakdown["skills"] = estimate_text_tokens(preview.skills_block);
    breakdown["system_prompt"] = estimate_text_tokens(system_prompt);
    breakdown["system_tools"] = system_tools;
    reply["breakdown"] = std::move(breakdown);
    return reply;
}

}  // namespace context_cmd

uint64_t estimate_text_tokens(std::string_view text) {
    const double estimate = static_cast<double>(text.size()) * 0.25;
    if (!(estimate > 0)) return 0;
    if (estimate >= static_cast<double>(std::numeric_limits<uint64_t>::max())) {
        return std::numeric_limits<uint64_t>::max();
    }
    return static_cast<uint64_t>(estimate);
}

std::string compact_summary_text(const std::vector<db::Item>& candidates) {
    if (candidates.empty()) return {};
    std::string text = fmt::format("Compacted {} items (ordinal {} to {}):\n", candidates.size(),
                                   candidates.front().ordinal, candidates.back().ordinal);
    for (const auto& item : candidates) {
        if (auto line = context_cmd::summary_line(item)) {
            text += "\n";
            text += *line;
        }
    }
    return text;
}

void register_context(Dispatcher& dispatcher) {
    register_command(
        dispatcher,
        CommandSpec{
            "get_context_info", RunKind::task, true, {ArgSpec::of("threadId", ArgKind::text)}, context_cmd::info_body});
    register_command(dispatcher,
                     CommandSpec{"compact_context",
                                 RunKind::task,
                                 true,
                                 {ArgSpec::of("sessionId", ArgKind::text), ArgSpec::of("threadId", ArgKind::text),
                                  ArgSpec::of("keepRecent", ArgKind::opt_u32)},
                                 context_cmd::compact_body});
}

}  // namespace kestrune::desktop
