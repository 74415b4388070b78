#include "db/recovery.hpp"

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/failure.hpp"
#include "core/log.hpp"
#include "core/uuid.hpp"
#include "db/pool.hpp"

namespace kestrune::db {

namespace recovery_detail {

constexpr std::string_view kLogTarget = "kestrune_db::recovery";

// The tool-call id of an item, or NULL. Content that is not JSON has none: json_extract would
// fail the whole statement on it, and one such item must not keep every other call unsettled.
#define KESTRUNE_RECOVERY_TOOL_CALL_ID \
    "CASE WHEN json_valid(content_json) THEN json_extract(content_json, '$.tool_call_id') END"

constexpr std::string_view kMarkThreadsSql =
    "UPDATE threads SET status = 'interrupted' WHERE status = 'running' RETURNING id, session_id";
constexpr std::string_view kMarkTurnsSql =
    "UPDATE turns SET status = 'interrupted' WHERE status = 'running' AND thread_id = ? RETURNING id";
constexpr std::string_view kMarkToolCallsSql =
    "UPDATE items SET status = 'interrupted', updated_at_ms = ?1 "
    "WHERE thread_id = ?2 AND kind = 'tool_call' AND status IN ('streaming', 'completed') "
    "AND " KESTRUNE_RECOVERY_TOOL_CALL_ID
    " IS NOT NULL "
    "AND " KESTRUNE_RECOVERY_TOOL_CALL_ID
    " NOT IN ("
    "SELECT " KESTRUNE_RECOVERY_TOOL_CALL_ID
    " FROM items "
    "WHERE thread_id = ?2 AND kind = 'tool_result' AND " KESTRUNE_RECOVERY_TOOL_CALL_ID " IS NOT NULL)";
constexpr std::string_view kInterruptLeftTurnsSql = "UPDATE turns SET status = 'interrupted' WHERE status = 'running'";
constexpr std::string_view kInterruptWaitingThreadsSql =
    "UPDATE threads SET status = 'interrupted' WHERE status = 'waiting_approval'";
// A message still being written when the app stopped keeps what it holds and says why it ended,
// in words and as its failure, as every other failed answer does; content that is not a JSON
// object is left as it is.
constexpr std::string_view kFailStreamingSql =
    "UPDATE items SET status = 'failed', content_json = CASE WHEN kind = 'message' AND json_valid(content_json) "
    "AND json_type(content_json) = 'object' AND json_extract(content_json, '$.error') IS NULL "
    "THEN json_set(content_json, '$.error', ?1, '$.failure', json(?2)) ELSE content_json END "
    "WHERE status = 'streaming'";

#undef KESTRUNE_RECOVERY_TOOL_CALL_ID

struct RunningThread {
    std::string raw_id;
    std::string raw_session_id;
};

// A column as text whatever its storage class, so an odd id can still be named in the log.
std::string loose_text(const Row& row, std::string_view column) {
    if (auto t = row.opt_text(column); t && *t) return **t;
    if (auto i = row.opt_int64(column); i && *i) return std::to_string(**i);
    return {};
}

}  // namespace recovery_detail

core::Result<std::vector<InterruptedTurn>> recover_interrupted_runs(Pool& pool, const core::Clock& clock) {
    namespace rd = recovery_detail;
    std::vector<rd::RunningThread> threads;
    TRY(pool.write_one([&](Conn& conn) {
        return conn.for_each(rd::kMarkThreadsSql, {}, [&](const Row& row) -> core::Status {
            threads.push_back({rd::loose_text(row, "id"), rd::loose_text(row, "session_id")});
            return {};
        });
    }));

    std::vector<InterruptedTurn> out;
    for (const auto& thread : threads) {
        auto thread_id = core::parse_uuid(thread.raw_id);
        auto session_id = core::parse_uuid(thread.raw_session_id);
        const bool thread_readable = thread_id && session_id;
        if (!thread_readable) {
            const auto& why = !thread_id ? thread_id.error() : session_id.error();
            core::log::warn(
                rd::kLogTarget, "skipping interrupted thread with an unreadable id",
                {{"thread_id", thread.raw_id}, {"session_id", thread.raw_session_id}, {"error", why.full_text()}});
        }

        // The statements take the id as stored, so the rows of a thread whose id does not parse
        // are still settled; only its report to the interface is left out.
        std::vector<std::string> turn_ids;
        auto turns = pool.write_one([&](Conn& conn) {
            return conn.for_each(rd::kMarkTurnsSql, {thread.raw_id}, [&](const Row& row) -> core::Status {
                turn_ids.push_back(rd::loose_text(row, "id"));
                return {};
            });
        });
        if (!turns) {
            core::log::warn(rd::kLogTarget, "failed to mark the running turns of a thread interrupted",
                            {{"thread_id", thread.raw_id}, {"error", turns.error().full_text()}});
        }
        for (const auto& raw_turn : turn_ids) {
            auto turn_id = core::parse_uuid(raw_turn);
            if (!turn_id) {
                core::log::warn(
                    rd::kLogTarget, "skipping interrupted turn with an unreadable id",
                    {{"thread_id", thread.raw_id}, {"turn_id", raw_turn}, {"error", turn_id.error().full_text()}});
                continue;
            }
            if (!thread_readable) continue;
            out.push_back({*session_id, *thread_id, *turn_id});
        }

        int64_t now = clock.now_ms();
        auto calls = pool.execute(rd::kMarkToolCallsSql, {now, thread.raw_id});
        if (!calls) {
            core::log::warn(rd::kLogTarget, "failed to mark the unanswered tool calls of a thread interrupted",
                            {{"thread_id", thread.raw_id}, {"error", calls.error().full_text()}});
        }
    }

    const std::string failure = core::failure_json(core::failure<core::FailureCode::turn_interrupted_by_exit>()).dump();
    if (auto failed = pool.execute(rd::kFailStreamingSql, {std::string(kInterruptedAnswerText), failure}); !failed) {
        core::log::warn(rd::kLogTarget, "failed to mark streaming items failed",
                        {{"error", failed.error().full_text()}});
    }
    return out;
}

core::Result<int64_t> interrupt_left_running_turns(Pool& pool) {
    namespace rd = recovery_detail;
    return pool.write([&](Conn& conn) -> core::Result<int64_t> {
        const int64_t turns = TRY(conn.execute(rd::kInterruptLeftTurnsSql));
        const int64_t threads = TRY(conn.execute(rd::kInterruptWaitingThreadsSql));
        return turns + threads;
    });
}

}  // namespace kestrune::db
