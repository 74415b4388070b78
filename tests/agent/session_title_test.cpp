/*
 * Two levels are tested here: the functions that judge and shape title text, called directly, and
 * the task that reads a session's items from the store, asks a model and writes the title back.
 * The task tests share one path: seed() makes a session, a completion is queued on the scripted
 * provider, input() gathers both, and summarize_session_title() or spawn_title_summary() runs. The
 * outcome is then read from the stored title, the collected events and the provider's recorded
 * calls. Seeding and queueing come before the run, because input() copies the current session ids
 * and the provider pointer.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/session_title.hpp"
#include "db/conversation_seed.hpp"
#include "support/scripted_provider.hpp"

namespace kestrune::agent {
namespace {

using std::chrono::milliseconds;

// A title may be replaced when it is blank, a stock name in one of several languages, or a copy of
// the start of the first message. Case and whitespace do not count in the comparison.
TEST(SessionTitleTextTest, PlaceholderDetection) {
    struct Case {
        const char* title;
        const char* user;
        bool placeholder;
    };
    // "Please help me refactor" has 6 + 4 + 2 + 8 = 20 characters without its spaces, so it equals
    // the 20-character start of the longer message. "Please help me refac" has 17 and does not. A
    // message shorter than 20 is compared whole, which is why "short question" matches despite the
    // double space.
    const Case cases[] = {
        {"New Session", "hello", true},
        {"  nEW chat  ", "hello", true},
        {"新建会话", "你好", true},
        {"Nueva Sesión", "hola", true},
        {"", "hello", true},
        {" \u3000 ", "hello", true},
        {"Fix the build", "hello", false},
        // The first 20 non-whitespace characters of the first message.
        {"Please help me refactor", "Please help me refactor the parser module", true},
        {"Please help me refac", "Please help me refactor the parser module", false},
        {"Please help me", "Please help me refactor", false},
        {"short question", "short  question", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_placeholder_title(c.title, c.user), c.placeholder) << c.title;
    }
    // Whitespace inside the text goes too, not just at the ends, so two titles that differ only in
    // spacing get the same key.
    EXPECT_EQ(title_compare_key(" a b\tc "), "abc");
}

// The order of the steps shows in the cases: thinking is removed first, then the first line with
// text is taken and its outer punctuation trimmed, and only then is the length measured. An open
// tag without a close drops everything after it.
TEST(SessionTitleTextTest, CleanTitleText) {
    struct Case {
        std::string answer;
        std::string title;
    };
    // Lengths are in characters, not bytes, and the ellipsis comes on top of the 48. In the folder
    // question the first 48 characters end in "fa" of "fail", so the cut moves back to the space
    // after "build", leaving 45. With "abcdefg " the only space has just 7 characters before it,
    // too few for a useful title, so the word is broken at 48: 8 + 40.
    const Case cases[] = {
        {"<think>hmm</think>\n\n\n「数据库迁移方案」。", "数据库迁移方案"},
        {"\"Parser refactor.\"", "Parser refactor"},
        {"<think>only thinking</think>", ""},
        {"<think>never closed", ""},
        {"Title <think>x", "Title"},
        {"...!!!", ""},
        {"[Draft] plan_v2", "[Draft] plan_v2"},
        // Up to 48 characters the title is whole: a row of the list cuts it only where it runs out of room.
        {"abcdefghijklmnopqrstuvwxyz0123456789ABCD", "abcdefghijklmnopqrstuvwxyz0123456789ABCD"},
        {"\"Summarise the parser module's error handling.\"", "Summarise the parser module's error handling"},
        // Longer: cut, and the cut is marked.
        {std::string(60, 'x'), std::string(48, 'x') + "\u2026"},
        {std::string(47, 'y') + " xyz", std::string(47, 'y') + "\u2026"},
        {"这是一个非常长的中文标题用于测试模型回答被截断的情况这是一个非常长的中文标题用于测试模型回答被截断的情况",
         "这是一个非常长的中文标题用于测试模型回答被截断的情况这是一个非常长的中文标题用于测试模型回答被截\u2026"},
        // Cut between words, as the list would otherwise show a word broken off.
        {"What is in this folder and why does the build fail on every second run",
         "What is in this folder and why does the build\u2026"},
        {"abcdefg " + std::string(50, 'h'), "abcdefg " + std::string(40, 'h') + "\u2026"},  // a space before the 8th: cut at 48
        // Exactly 48 once the punctuation is gone: whole, no mark.
        {std::string(48, 'z'), std::string(48, 'z')},
        {"「" + std::string(48, 'z') + "。」", std::string(48, 'z')},
        {"  ** Budget review **  \nsecond line", "Budget review"},
        {"</think>bad<think>", "</think>bad"},  // a close before the open removes nothing
    };
    for (const auto& c : cases) EXPECT_EQ(clean_title_text(c.answer), c.title) << c.answer;
    // Full-width brackets are trimmed while ASCII square brackets and underscores stay, which
    // keeps "[Draft] plan_v2" intact.
    EXPECT_TRUE(is_title_trim_char(U'\u3010'));
    EXPECT_FALSE(is_title_trim_char(U'['));
    EXPECT_FALSE(is_title_trim_char(U'_'));
}

// The fallback needs no model: it takes the first line of the user's message that is not blank and
// applies the same 48-character limit with a marked cut.
TEST(SessionTitleTextTest, FallbackTitle) {
    struct Case {
        std::string user;
        std::string title;
    };
    // 54 characters with the last space among the first 48 at position 20.
    const std::string with_space = "aaaaaaaaaaaaaaaaaaaa bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
    // The space at position 20 leaves enough text before it, so the cut falls there. The one in
    // "abcde " comes after only 5 characters and is passed over, giving 6 + 42 = 48. Chinese text
    // without spaces is also cut at 48.
    const Case cases[] = {
        {"\n  \nShort line\nmore", "Short line"},
        {with_space, "aaaaaaaaaaaaaaaaaaaa\u2026"},
        {std::string(30, 'x'), std::string(30, 'x')},
        {std::string(60, 'x'), std::string(48, 'x') + "\u2026"},
        {"abcde " + std::string(50, 'f'), "abcde " + std::string(42, 'f') + "\u2026"},
        {"这是一个非常长的中文句子用于测试标题回退功能是否正确处理这是一个非常长的中文句子用于测试标题回退功能是否正确处理",
         "这是一个非常长的中文句子用于测试标题回退功能是否正确处理这是一个非常长的中文句子用于测试标题回退\u2026"},
    };
    for (const auto& c : cases) EXPECT_EQ(fallback_title(c.user), c.title) << c.user;
}

TEST(SessionTitleTextTest, ItemTextAndRequest) {
    // Content of the wrong shape reads as empty text instead of raising an error, whether it is a
    // number under "text", an array or no JSON at all.
    EXPECT_EQ(item_text(R"({"text":"hi"})"), "hi");
    EXPECT_EQ(item_text(R"({"text":5})"), "");
    EXPECT_EQ(item_text("[1]"), "");
    EXPECT_EQ(item_text("not json"), "");

    // The answer is trimmed, and when nothing is left its whole line is dropped, label and line
    // break included.
    EXPECT_EQ(title_conversation_text("question", "  answer  "), "用户：question\n助手：answer");
    EXPECT_EQ(title_conversation_text("question", "   "), "用户：question");
    // The question is capped at 500 characters, not counting the label, so a long first message
    // cannot swell the title request.
    EXPECT_EQ(title_conversation_text(std::string(600, 'u'), ""), "用户：" + std::string(500, 'u'));

    // The settings are handed through unchanged as the request's model configuration, as the last
    // check shows.
    nlohmann::json settings = {{"endpoint_mode", "responses"}};
    auto request = build_title_request("gpt-x", "用户：q", settings);
    EXPECT_EQ(request.model, "gpt-x");
    ASSERT_EQ(request.messages.size(), 1u);
    EXPECT_EQ(request.messages[0].role, provider::MessageRole::User);
    EXPECT_EQ(request.system, std::string(kTitlePrompt));
    ASSERT_TRUE(request.temperature.has_value());
    EXPECT_FLOAT_EQ(*request.temperature, 0.2f);
    EXPECT_EQ(request.max_tokens, 512u);
    // With no tools offered, the model is asked for plain text only.
    EXPECT_TRUE(request.tools.empty());
    EXPECT_EQ(*request.model_config, settings);
}

// Holds one current session, one scripted provider and the events the task has sent. Tests that
// run several cases replace the session and, where counts matter, the provider.
class SessionTitleTaskTest : public test::conversation::ConversationStoreTest {
protected:
    // Each call makes a new session and overwrites session_, so a loop can seed again without
    // meeting the title stored by the previous round. An empty assistant text adds no item at all,
    // which differs from an item with blank text.
    void seed(const std::string& title, const std::string& user, const std::string& assistant = "") {
        session_ = make_session(title);
        auto turn = make_turn(*session_.root_thread_id);
        append(new_item(session_, turn, nlohmann::json{{"text", user}}.dump()));
        if (!assistant.empty()) {
            append(new_item(session_, turn, nlohmann::json{{"text", assistant}}.dump(), db::ItemKind::Message,
                            db::ItemRole::Assistant));
        }
    }
    // Call this after seed() and after any change of provider_; an input taken earlier keeps the
    // old ids and the old provider.
    TitleTaskInput input() {
        TitleTaskInput in;
        in.pool = store_.shared_pool();
        in.session_id = session_.id;
        in.thread_id = *session_.root_thread_id;
        in.client = provider_;
        in.api_key = "sk-title";
        in.model_key = "m-1";
        // The sink captures the fixture, so a task started in the background must have ended
        // before the test returns. The lock is there because such a task can deliver its event
        // while the test thread reads the count.
        in.sink = make_session_event_sink([this](SessionEvent e) {
            std::lock_guard lock(mu_);
            events_.push_back(session_event_text(e));
        });
        in.call_limit = milliseconds(5000);
        return in;
    }
    std::string stored_title() {
        auto s = db::get_session(pool(), session_.id);
        return s && *s ? (*s)->title : "<none>";
    }
    std::size_t event_count() {
        std::lock_guard lock(mu_);
        return events_.size();
    }

    std::shared_ptr<test::ScriptedProvider> provider_ = std::make_shared<test::ScriptedProvider>();
    db::Session session_;
    std::mutex mu_;
    std::vector<std::string> events_;
};

// The whole path on success: a placeholder in odd case and spacing, an answer that needs cleaning,
// one stored title and one event.
TEST_F(SessionTitleTaskTest, PlaceholderGetsCleanedModelTitleAndEvent) {
    seed(" new SESSION ", "How do I migrate the database?", "Use the migration tool.");
    provider_->push_completion(test::ScriptedCompletion::answer("<think>x</think>\n\n「数据库迁移」。"));
    summarize_session_title(input());
    EXPECT_EQ(stored_title(), "数据库迁移");
    ASSERT_EQ(event_count(), 1u);
    // The event carries the session id but not the new title, so a receiver has to read the title
    // from the store.
    EXPECT_EQ(events_[0], R"({"type":"session_updated","session_id":")" + session_.id + "\"}");
    auto calls = provider_->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].operation, "complete");
    EXPECT_EQ(calls[0].api_key, "sk-title");
    auto* text = std::get_if<provider::part::Text>(&calls[0].request.messages[0].parts[0]);
    // get_if gives null when the part holds another type, so this must stop the test before the
    // pointer is used.
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->text, "用户：How do I migrate the database?\n助手：Use the migration tool.");
}

// A network error, an answer that cleans to nothing and a call that runs out of time all end in
// the same title, made from the user's message: the 20 letters before the space, then the
// ellipsis.
TEST_F(SessionTitleTaskTest, FallbackWhenModelFailsTimesOutOrAnswersBlank) {
    struct Case {
        const char* name;
        std::function<void(test::ScriptedProvider&, core::CancellationToken&)> script;
    };
    const Case cases[] = {
        {"fails",
         [](test::ScriptedProvider& p, core::CancellationToken&) {
             p.push_completion(test::ScriptedCompletion::fails(provider::ProviderCallError::network("down")));
         }},
        {"blank",
         [](test::ScriptedProvider& p, core::CancellationToken&) {
             p.push_completion(test::ScriptedCompletion::answer("<think>only</think>"));
         }},
        {"times out",
         [](test::ScriptedProvider& p, core::CancellationToken& release) {
             auto c = test::ScriptedCompletion::answer("late title");
             // The answer is held until this token is cancelled. That happens only after the title
             // has been checked, so the 200 ms limit must be what ends the call.
             c.release = release;
             p.push_completion(c);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new provider for each case keeps queued answers and recorded calls from leaking into
        // the next one.
        provider_ = std::make_shared<test::ScriptedProvider>();
        seed("New Chat", "aaaaaaaaaaaaaaaaaaaa bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb");
        core::CancellationToken release;
        c.script(*provider_, release);
        auto in = input();
        in.call_limit = milliseconds(200);
        summarize_session_title(in);
        EXPECT_EQ(stored_title(), "aaaaaaaaaaaaaaaaaaaa\u2026");
        release.cancel();
    }
}

// The title's call is repeated as the provider's "max retries" allows, within the call's limit.
TEST_F(SessionTitleTaskTest, TheTitleCallIsRepeatedAsTheProviderAllows) {
    // With 0 retries the 503 is final, the second completion stays queued and the fallback is
    // stored after 1 call. With 1 retry the second call gets the answer, making 2 calls.
    for (const uint32_t max_retries : {0u, 1u}) {
        SCOPED_TRACE(max_retries);
        provider_ = std::make_shared<test::ScriptedProvider>("scripted", max_retries);
        seed("New Chat", "aaaaaaaaaaaaaaaaaaaa bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb");
        provider_->push_completion(test::ScriptedCompletion::fails(provider::ProviderCallError::server_error(503, "busy")));
        provider_->push_completion(test::ScriptedCompletion::answer("Retried title"));
        summarize_session_title(input());
        EXPECT_EQ(stored_title(), max_retries == 0 ? "aaaaaaaaaaaaaaaaaaaa\u2026" : "Retried title");
        EXPECT_EQ(provider_->calls().size(), max_retries + 1);
    }
}

TEST_F(SessionTitleTaskTest, TheTitleIsAskedFromTheFirstUserAndAssistantTextsThatAreNotBlank) {
    // Blank messages and other kinds come first and in between; later messages follow.
    session_ = make_session("New Session");
    auto turn = make_turn(*session_.root_thread_id);
    const auto text = [](const std::string& t) { return nlohmann::json{{"text", t}}.dump(); };
    // This item has text and comes first, but it is a tool call and not a message, so it must not
    // be taken as the assistant's answer.
    append(new_item(session_, turn, text("reading"), db::ItemKind::ToolCall, db::ItemRole::Assistant));
    append(new_item(session_, turn, text(" \n ")));
    append(new_item(session_, turn, text(""), db::ItemKind::Message, db::ItemRole::Assistant));
    append(new_item(session_, turn, text("Which port does it use?")));
    // The second question lies between the chosen question and its answer. Each role is searched
    // for its own first text, so the pair need not be neighbours.
    append(new_item(session_, turn, text("Is it 8080?")));
    append(new_item(session_, turn, text("It uses 5432."), db::ItemKind::Message, db::ItemRole::Assistant));
    append(new_item(session_, turn, text("A later answer."), db::ItemKind::Message, db::ItemRole::Assistant));
    provider_->push_completion(test::ScriptedCompletion::answer("Database port"));
    summarize_session_title(input());
    EXPECT_EQ(stored_title(), "Database port");
    auto calls = provider_->calls();
    ASSERT_EQ(calls.size(), 1u);
    auto* asked = std::get_if<provider::part::Text>(&calls[0].request.messages[0].parts[0]);
    ASSERT_NE(asked, nullptr);
    EXPECT_EQ(asked->text, "用户：Which port does it use?\n助手：It uses 5432.");
}

// In all three parts the task must stop before asking the model. No completion is queued, and the
// provider is shared, so its count of 0 at the end covers all of them.
TEST_F(SessionTitleTaskTest, OwnTitleSubagentThreadAndMissingUserTextAreLeftAlone) {
    seed("My own title", "Question");
    summarize_session_title(input());
    EXPECT_EQ(stored_title(), "My own title");
    EXPECT_EQ(provider_->call_count(), 0u) << "no model call for a chosen title";

    // A subagent thread of a placeholder session.
    seed("New Session", "Question");
    auto child = db::insert_subagent_thread(pool(), session_.id, *session_.root_thread_id, std::nullopt,
                                            std::nullopt, env_);
    ASSERT_TRUE(child.has_value()) << child.error().full_text();
    auto in = input();
    // The session still has a placeholder title and a user question; only the thread differs, so
    // this alone must stop the task.
    in.thread_id = child->id;
    summarize_session_title(in);
    EXPECT_EQ(stored_title(), "New Session");

    // No user message with text.
    session_ = make_session("New Session");
    summarize_session_title(input());
    EXPECT_EQ(stored_title(), "New Session");
    EXPECT_EQ(provider_->call_count(), 0u);
    EXPECT_EQ(event_count(), 0u);
}

// The title is checked again when the answer arrives, so a name the user chose in the meantime is
// kept.
TEST_F(SessionTitleTaskTest, UserRenameDuringCallWinsAndOneTaskPerSession) {
    seed("New Session", "Question about parsing");
    core::CancellationToken release;
    auto slow = test::ScriptedCompletion::answer("Parsing");
    slow.release = release;
    provider_->push_completion(slow);
    auto in = input();
    ASSERT_TRUE(spawn_title_summary(in));
    EXPECT_TRUE(title_task_running(session_.id));
    EXPECT_FALSE(spawn_title_summary(in)) << "a second task for the same session is not started";
    // The rename has to fall after the task has found the placeholder and before it stores its
    // answer. Without this wait it could come first, and the task would then end without any model
    // call.
    ASSERT_TRUE(provider_->wait_for_calls(1, milliseconds(5000)));
    test::conversation::exec_sql(pool(), "UPDATE sessions SET title = 'Renamed' WHERE id = ?", {session_.id});
    release.cancel();
    // The wait is longer than the 5-second call limit, and it also keeps the fixture alive until
    // the task has finished with the sink.
    ASSERT_TRUE(wait_for_title_task(session_.id, milliseconds(10000)));
    EXPECT_EQ(stored_title(), "Renamed");
    EXPECT_EQ(event_count(), 0u);
    EXPECT_EQ(provider_->call_count(), 1u);
}

TEST_F(SessionTitleTaskTest, WithoutSinkTitleIsStored) {
    seed("New Session", "Plan the release");
    provider_->push_completion(test::ScriptedCompletion::answer("Release plan"));
    auto in = input();
    // The sink is optional: without one the title is still written and no event is sent.
    in.sink = nullptr;
    summarize_session_title(in);
    EXPECT_EQ(stored_title(), "Release plan");
}

}  // namespace
}  // namespace kestrune::agent
