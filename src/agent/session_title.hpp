// Session titles: after a turn ends normally, a background task asks the turn's own model for a
// short title of the conversation (at most 10 seconds), falls back to the first line of the
// user's first message, stores it in the session row and announces it with session_updated. It
// only replaces placeholder titles, runs at most once at a time per session, and never affects
// the turn: every failure is logged and dropped.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/session_event.hpp"
#include "core/result.hpp"
#include "provider/chat_request.hpp"
#include "provider/json_box.hpp"
#include "provider/provider_client.hpp"

namespace kestrune::db {
class Pool;
}

namespace kestrune::agent {

inline constexpr std::string_view kTitlePrompt =
    "用与对话相同的语言、不超过16个字总结这段对话的主题，直接输出标题本身，不要引号、句号或前缀";
inline constexpr std::chrono::milliseconds kTitleCallLimit{10'000};

// Trimmed and lower-cased, one of the 21 default titles; or blank; or the same first 20
// non-whitespace characters as the user's first message.
bool is_placeholder_title(std::string_view title, std::string_view user_text);
// The first 20 non-whitespace characters of the text, whitespace left out.
std::string title_compare_key(std::string_view text);
// The string member "text" of the JSON object in the content; "" otherwise.
std::string item_text(std::string_view content_json);
// Think blocks removed, the first non-blank line, punctuation trimmed at both ends, at most 48
// characters (a longer one cut between words where it can be, as the fallback is), trimmed, with
// an ellipsis when it was longer. Possibly empty.
std::string clean_title_text(std::string_view answer);
bool is_title_trim_char(char32_t c);
// The first non-blank line of the user's text, cut near 48 characters with an ellipsis.
std::string fallback_title(std::string_view user_text);

// "用户：" + first 500 characters of the user text, then "\n助手：" + the first 300 characters
// of the trimmed assistant text when that is not empty.
std::string title_conversation_text(std::string_view user_text, std::string_view assistant_text);
// The non-streamed title request: the conversation as one user text message, the title prompt as
// system prompt, temperature 0.2, 512 output tokens, the turn's model settings.
provider::ChatRequest build_title_request(std::string_view model_key, std::string_view conversation,
                                          const provider::JsonBox& model_settings);

// What a title task needs from the store: the session's title as read, and the first non-blank
// user and assistant texts of the thread.
struct TitleWork {
    std::string noted;
    std::string user_text;
    std::string assistant_text;
};

// The task's reads, on whatever connection the pool gives this thread (inside a transaction, its
// own): nothing when the session needs no title (a subagent's or a review's thread, no user text
// yet, or a title that is not a placeholder).
core::Result<std::optional<TitleWork>> read_title_work(db::Pool& pool, const std::string& session_id,
                                                       const std::string& thread_id);

// What one title task takes with it.
struct TitleTaskInput {
    std::shared_ptr<db::Pool> pool;
    std::string session_id;
    std::string thread_id;
    provider::ProviderClientPtr client;
    std::string api_key;
    std::string model_key;
    provider::JsonBox model_settings;  // the same settings object the turn's requests carry
    SessionEventSink sink;
    std::chrono::milliseconds call_limit = kTitleCallLimit;
    // The reads' outcome when the caller made them already; the task then only asks and writes.
    std::optional<TitleWork> work;
};

// Starts the task on the runtime's task pool unless one is already running for the session;
// true when a task was started.
bool spawn_title_summary(TitleTaskInput input);
// The task body (run inline by tests); leaves the session's in-flight mark alone.
void summarize_session_title(const TitleTaskInput& input);
// True while a title task of the session is running.
bool title_task_running(std::string_view session_id);
// Waits until no title task of the session runs; false when the limit passed first.
bool wait_for_title_task(std::string_view session_id, std::chrono::milliseconds limit);

}  // namespace kestrune::agent
