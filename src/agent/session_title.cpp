#include "agent/session_title.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/cancel.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/result.hpp"
#include "core/thread_pools.hpp"
#include "core/unicode.hpp"
#include "db/pool.hpp"
#include "db/repository/item.hpp"
#include "db/repository/session.hpp"
#include "db/repository/session_commands.hpp"
#include "provider/retry.hpp"

namespace kestrune::agent {

namespace title_detail {

constexpr std::string_view kRuntimeTarget = "kestrune_agent::runtime";

constexpr std::array<std::string_view, 21> kPlaceholderTitles = {
    "new session",  "new chat",        "新建会话",        "新聊天",         "新建聊天",
    "新增對話",     "新增會話",        "新しいチャット",  "新しいセッション", "새 채팅",
    "새 세션",      "neuer chat",      "neue sitzung",    "nouvelle discussion", "nouvelle session",
    "nuevo chat",   "nueva sesión",    "nuova chat",      "nuova sessione", "novo chat",
    "nova sessão"};

std::vector<char32_t> code_points(std::string_view text) {
    std::vector<char32_t> out;
    std::size_t pos = 0;
    while (pos < text.size()) out.push_back(core::unicode::decode_next(text, pos));
    return out;
}

std::string to_utf8(const std::vector<char32_t>& cps, std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t i = from; i < to && i < cps.size(); ++i) core::unicode::append_utf8(out, cps[i]);
    return out;
}

// The first `n` characters, an invalid byte sequence given as U+FFFD.
std::string first_chars(std::string_view text, std::size_t n) {
    return core::unicode::repair_utf8(core::unicode::truncate_chars(text, n));
}

// The first piece between line feeds that is not blank, trimmed.
std::string first_non_blank_line(std::string_view text) {
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        auto piece = core::unicode::trim_unicode(text.substr(start, end - start));
        if (!piece.empty()) return std::string(piece);
        if (end == text.size()) break;
        start = end + 1;
    }
    return {};
}

std::mutex g_flight_mu;
std::condition_variable g_flight_cv;
std::set<std::string, std::less<>>& in_flight() {
    static std::set<std::string, std::less<>> sessions;
    return sessions;
}

void leave_flight(const std::string& session_id) {
    {
        std::lock_guard lock(g_flight_mu);
        in_flight().erase(session_id);
    }
    g_flight_cv.notify_all();
}

// The title of the session (not deleted); a store error, or "session {} not found".
core::Result<std::string> read_session_title(db::Pool& pool, const std::string& session_id) {
    auto session = db::get_session(pool, session_id);
    if (!session) return core::fail(std::move(session).error());
    if (!*session) return core::fail(fmt::format("session {} not found", session_id));
    return (*session)->title;
}

// What the task's reads found: nothing when the session needs no title (a subagent's or a
// review's thread, no user text yet, or a title that is not a placeholder).
core::Result<std::optional<TitleWork>> read_title_work(db::Pool& pool, const std::string& session_id,
                                                       const std::string& thread_id) {
    auto thread = db::get_thread(pool, thread_id);
    if (!thread) return core::fail(std::move(thread).error());
    if (!*thread) return core::fail(fmt::format("thread {} not found", thread_id));
    if ((*thread)->kind == db::ThreadKind::Subagent || (*thread)->kind == db::ThreadKind::Review) {
        return std::optional<TitleWork>{};
    }

    auto noted = read_session_title(pool, session_id);
    if (!noted) return core::fail(std::move(noted).error());

    TitleWork work;
    work.noted = std::move(*noted);
    bool have_user = false;
    bool have_assistant = false;
    // Read until both texts are found (the thread's first two items, as a rule), not the whole
    // first fifty: this runs at the end of every turn, however long the thread.
    TRY(db::walk_thread_items(pool, thread_id, 50, [&](const db::Item& item) {
        if (item.kind == db::ItemKind::Message && item.role) {
            if (!have_user && *item.role == db::ItemRole::User) {
                auto text = item_text(item.content_json);
                if (!core::unicode::is_blank(text)) {
                    work.user_text = std::move(text);
                    have_user = true;
                }
            } else if (!have_assistant && *item.role == db::ItemRole::Assistant) {
                auto text = item_text(item.content_json);
                if (!core::unicode::is_blank(text)) {
                    work.assistant_text = std::move(text);
                    have_assistant = true;
                }
            }
        }
        return !(have_user && have_assistant);
    }));
    if (core::unicode::is_blank(work.user_text) || !is_placeholder_title(work.noted, work.user_text)) {
        return std::optional<TitleWork>{};
    }
    return std::optional<TitleWork>(std::move(work));
}

// The model call and the write, once the reads found a placeholder title.
core::Status write_title(const TitleTaskInput& in, const TitleWork& work) {
    db::Pool& pool = *in.pool;
    const std::string& user_text = work.user_text;
    const std::string& assistant_text = work.assistant_text;
    const std::string& noted = work.noted;
    auto request = build_title_request(in.model_key, title_conversation_text(user_text, assistant_text),
                                       in.model_settings);
    std::string model_title;
    {
        core::CancellationToken stop;
        auto client = in.client;
        auto key = in.api_key;
        // Repeated under the provider's "max retries" within the call's limit, which also ends a
        // pause between two attempts.
        auto answer = core::runtime::tasks().submit([client, request, key, stop] {
            return provider::call_with_retries<provider::StreamEvent>(
                client->max_retries(), stop, [&] { return client->complete_cancellable(request, key, stop); });
        });
        if (answer.wait_for(in.call_limit) != std::future_status::ready) {
            // Abandon the call: the client stops it, and nothing waits for its answer any more.
            stop.cancel();
            core::log::warn(kRuntimeTarget, "session title summary timed out (10s); using the fallback title", {{"session_id", in.session_id}});
        } else {
            auto result = answer.get();
            if (!result) {
                core::log::warn(kRuntimeTarget, "session title summary model call failed; using the fallback title",
                                {{"session_id", in.session_id}, {"error", result.error().display()}});
            } else if (auto* done = std::get_if<provider::event::Completed>(&*result)) {
                model_title = clean_title_text(done->text);
            } else {
                core::log::warn(kRuntimeTarget, "session title summary returned an event other than Completed; using the fallback title",
                                {{"session_id", in.session_id}, {"event", provider::describe_event(*result)}});
            }
        }
    }
    std::string candidate = model_title.empty() ? fallback_title(user_text) : model_title;
    if (candidate.empty() || candidate == noted) return core::ok();

    auto again = read_session_title(pool, in.session_id);
    if (!again) return core::fail(std::move(again).error());
    if (*again != noted) return core::ok();  // a title set meanwhile wins

    const int64_t now = core::now_ms();
    auto updated = db::update_session_title(pool, in.session_id, candidate, now);
    if (!updated) return core::fail(std::move(updated).error());

    core::log::info(kRuntimeTarget, "session title summarized", {{"session_id", in.session_id}, {"title", candidate}});
    emit_session_event(in.sink, event::SessionUpdated{in.session_id});
    return core::ok();
}

// The task body; an error return is the task's failure (logged by the caller).
core::Status run_title_task(const TitleTaskInput& in) {
    if (in.work) return write_title(in, *in.work);
    auto work = read_title_work(*in.pool, in.session_id, in.thread_id);
    if (!work) return core::fail(std::move(work).error());
    if (!*work) return core::ok();
    return write_title(in, **work);
}

}  // namespace title_detail

core::Result<std::optional<TitleWork>> read_title_work(db::Pool& pool, const std::string& session_id,
                                                       const std::string& thread_id) {
    return title_detail::read_title_work(pool, session_id, thread_id);
}

bool is_title_trim_char(char32_t c) {
    if (core::unicode::is_white_space(c)) return true;
    switch (c) {
        case 0x21: case 0x22: case 0x23: case 0x27: case 0x28: case 0x29: case 0x2A: case 0x2C:
        case 0x2D: case 0x2E: case 0x3A: case 0x3B: case 0x3F: case 0x60:
        case 0xB7:
        case 0x2014: case 0x2018: case 0x2019: case 0x201C: case 0x201D: case 0x2026:
        case 0x3001: case 0x3002:
        case 0xFF01: case 0xFF08: case 0xFF09: case 0xFF0C: case 0xFF0E: case 0xFF1A: case 0xFF1B: case 0xFF1F:
            return true;
        default:
            return c >= 0x3008 && c <= 0x3011;
    }
}

std::string title_compare_key(std::string_view text) {
    std::string out;
    std::size_t taken = 0;
    std::size_t pos = 0;
    while (pos < text.size() && taken < 20) {
        char32_t c = core::unicode::decode_next(text, pos);
        if (core::unicode::is_white_space(c)) continue;
        core::unicode::append_utf8(out, c);
        ++taken;
    }
    return out;
}

bool is_placeholder_title(std::string_view title, std::string_view user_text) {
    auto trimmed = core::unicode::trim_unicode(title);
    if (trimmed.empty()) return true;
    const std::string lower = core::unicode::to_lower_full(trimmed);
    for (auto placeholder : title_detail::kPlaceholderTitles) {
        if (lower == placeholder) return true;
    }
    return title_compare_key(trimmed) == title_compare_key(user_text);
}

std::string item_text(std::string_view content_json) {
    const auto value = nlohmann::json::parse(content_json, nullptr, false);
    return core::json::string_member(value, "text").value_or(std::string());
}

namespace {

// Long enough for a wide row of the session list: a row cuts a title where it runs out of room,
// so a shorter cut here would leave room unused behind its ellipsis.
constexpr std::size_t kTitleChars = 48;

// The title's first 48 characters from `begin`, cut instead at the last whitespace among them when
// that leaves at least 8 (a word is not broken off), trailing whitespace removed, then the ellipsis.
std::string cut_between_words(const std::vector<char32_t>& cps, std::size_t begin) {
    std::size_t cut = kTitleChars;
    for (std::size_t i = kTitleChars; i-- > 0;) {
        if (core::unicode::is_white_space(cps[begin + i])) {
            if (i >= 8) cut = i;
            break;
        }
    }
    while (cut > 0 && core::unicode::is_white_space(cps[begin + cut - 1])) --cut;
    std::string out = title_detail::to_utf8(cps, begin, begin + cut);
    out += "\u2026";
    return out;
}

}  // namespace

std::string clean_title_text(std::string_view answer) {
    std::string text(answer);
    for (;;) {
        auto open = text.find("<think>");
        auto close = text.find("</think>");
        if (open == std::string::npos || close == std::string::npos || close < open) break;
        text.erase(open, close + std::string_view("</think>").size() - open);
    }
    if (auto open = text.find("<think>"); open != std::string::npos) text.resize(open);
    std::string line = title_detail::first_non_blank_line(text);
    if (line.empty()) return {};
    auto cps = title_detail::code_points(line);
    std::size_t begin = 0;
    std::size_t end = cps.size();
    while (begin < end && is_title_trim_char(cps[begin])) ++begin;
    while (end > begin && is_title_trim_char(cps[end - 1])) --end;
    if (end - begin <= kTitleChars) return std::string(core::unicode::trim_unicode(title_detail::to_utf8(cps, begin, end)));
    // A longer title is cut between words, and says so.
    return cut_between_words(cps, begin);
}

std::string fallback_title(std::string_view user_text) {
    std::string line = title_detail::first_non_blank_line(user_text);
    auto cps = title_detail::code_points(line);
    if (cps.size() <= kTitleChars) return line;
    return cut_between_words(cps, 0);
}

std::string title_conversation_text(std::string_view user_text, std::string_view assistant_text) {
    std::string out = "用户：" + title_detail::first_chars(user_text, 500);
    auto assistant = core::unicode::trim_unicode(assistant_text);
    if (!assistant.empty()) out += "\n助手：" + title_detail::first_chars(assistant, 300);
    return out;
}

provider::ChatRequest build_title_request(std::string_view model_key, std::string_view conversation,
                                          const provider::JsonBox& model_settings) {
    provider::ChatRequest request;
    request.model = std::string(model_key);
    request.messages.push_back(
        provider::ModelMessage{provider::MessageRole::User, {provider::part::Text{std::string(conversation)}}});
    request.system = std::string(kTitlePrompt);
    request.temperature = 0.2f;
    request.max_tokens = 512;
    request.model_config = model_settings;
    return request;
}

void summarize_session_title(const TitleTaskInput& input) {
    auto status = title_detail::run_title_task(input);
    if (!status) {
        core::log::warn(title_detail::kRuntimeTarget, "session title summary failed (ignored)",
                        {{"session_id", input.session_id}, {"error", status.error().message()}});
    }
}

bool spawn_title_summary(TitleTaskInput input) {
    {
        std::lock_guard lock(title_detail::g_flight_mu);
        if (!title_detail::in_flight().insert(input.session_id).second) return false;
    }
    auto shared = std::make_shared<TitleTaskInput>(std::move(input));
    bool started = core::runtime::tasks().spawn([shared] {
        summarize_session_title(*shared);
        title_detail::leave_flight(shared->session_id);
    });
    if (!started) title_detail::leave_flight(shared->session_id);
    return started;
}

bool title_task_running(std::string_view session_id) {
    std::lock_guard lock(title_detail::g_flight_mu);
    return title_detail::in_flight().contains(session_id);
}

bool wait_for_title_task(std::string_view session_id, std::chrono::milliseconds limit) {
    std::unique_lock lock(title_detail::g_flight_mu);
    return title_detail::g_flight_cv.wait_for(lock, limit,
                                              [&] { return !title_detail::in_flight().contains(session_id); });
}

}  // namespace kestrune::agent
