// A turn's set-up on a real migrated store, with the API key in a real credential file in a
// temporary folder and the workspace a real folder: the plan of a sent message, its failures, the
// shared model-call resolution with each caller's texts, and the context preview of a thread.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "agent/default_agent.hpp"
#include "agent/turn_plan.hpp"
#include "agent/workspace_rules.hpp"
#include "key_store_fixture.hpp"
#include "db/repository/agent.hpp"
#include "db/repository/provider.hpp"
#include "db/repository/provider_key.hpp"
#include "security/credential.hpp"
#include "support/temp_dir.hpp"

namespace kestrune::agent {
namespace {

using test::conversation::exec_sql;
using test::conversation::text_of;

// Builds the smallest catalogue a turn can be planned from: a provider with a stored key, a model,
// an agent with one granted tool, a session, and a folder with a rules file. The rows refer to one
// another, so they are made in that order.
class TurnPlanTest : public test::KeyStoreTest {
protected:
    void SetUp() override {
        KeyStoreTest::SetUp();
        db::NewProviderWithKey p{db::NewProvider{"Acme", domain::ProviderProtocol::OpenAi, "http://127.0.0.1:9/acme"},
                                 std::string("sk-plan")};
        p.provider.timeout_ms = 1000;
        auto made = db::create_provider_with_key(pool(), p);
        ASSERT_TRUE(made) << made.error().full_text();
        provider_ = **db::get_provider(pool(), *made);
        auto model = db::insert_model(pool(), db::NewModel{provider_.id, "alpha-1", "Alpha"});
        ASSERT_TRUE(model) << model.error().full_text();
        model_ = *model;
        // The spaces around the prompt are there for the plan test, which expects the trimmed
        // text.
        auto agent = db::insert_agent(pool(), "Worker", domain::AgentRole::Coder, model_.id, std::string(" Be brief. "));
        ASSERT_TRUE(agent) << agent.error().full_text();
        agent_ = *agent;
        ASSERT_TRUE(db::grant_agent_tool(pool(), agent_.id, "file.read"));
        session_ = make_session();
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before a plan reads it.
        std::ofstream(workspace_.path() / "AGENTS.md") << "Use tabs.\n";
    }

    // Returns a request that plans without error; tests change one field at a time from here. A
    // fresh copy for each use keeps one case's change out of the next.
    MessageTurnRequest request() {
        MessageTurnRequest r;
        r.session_id = session_.id;
        r.thread_id = *session_.root_thread_id;
        r.workspace_path = *tools::check_workspace_root(workspace_.path().string(), {});
        r.workspace_fallback = "none";
        r.timeout_ms = 1234;
        return r;
    }

    // Returns an empty text if the plan succeeds against expectation, so the caller's comparison
    // fails too and no missing error is read.
    std::string plan_error(const MessageTurnRequest& r) {
        auto plan = plan_message_turn(pool(), r);
        EXPECT_FALSE(plan.has_value());
        return plan ? std::string() : plan.error().full_text();
    }

    test::TempDir workspace_{"kestrune-turn-plan-ws"};
    db::Provider provider_;
    db::Model model_;
    db::Agent agent_;
    db::Session session_;
};

// Follows one message from request to finished plan: the folder becomes the session's workspace,
// its rules enter the prompt, and the agent leads to model, provider, key and grants.
TEST_F(TurnPlanTest, SentMessagePlanHoldsEverythingTheTurnRunsWith) {
    auto plan = plan_message_turn(pool(), request());
    ASSERT_TRUE(plan) << plan.error().full_text();

    // The session is bound to the requested folder, and the plan works there.
    ASSERT_TRUE(plan->session.workspace_id);
    // The binding must be in the stored row as well as in the returned session, which was read
    // before the folder was bound.
    EXPECT_EQ(text_of(pool(), "SELECT workspace_id FROM sessions WHERE id = ?", {session_.id}),
              *plan->session.workspace_id);
    ASSERT_TRUE(plan->workspace_root);
    // Paths are compared in canonical form because the temporary folder may be reached through a
    // symbolic link.
    EXPECT_EQ(plan->workspace_root->path(), std::filesystem::canonical(workspace_.path()));
    EXPECT_FALSE(plan->workspace_root->is_home_fallback());
    EXPECT_EQ(plan->workspace_rules, load_workspace_rules(workspace_.path()));
    EXPECT_NE(plan->workspace_rules.find("Use tabs."), std::string::npos);
    // The agent's prompt arrives trimmed, and the empty second argument shows that no skills text
    // takes part.
    EXPECT_EQ(plan->system_prompt, send_system_prompt(std::string("Be brief."), "", plan->workspace_rules));

    EXPECT_EQ(plan->agent.id, agent_.id);
    EXPECT_EQ(plan->model.id, model_.id);
    EXPECT_EQ(plan->provider.id, provider_.id);
    EXPECT_EQ(plan->api_key, "sk-plan");
    ASSERT_TRUE(plan->client);
    EXPECT_EQ(plan->tool_grants, std::vector<std::string>{"file.read"});
    EXPECT_EQ(plan->settings.agent_id, agent_.id);
    EXPECT_EQ(plan->settings.model_id, model_.id);
    EXPECT_EQ(plan->settings.provider_id, provider_.id);
    // The time limit is the request's 1234 ms, not the 1000 ms set on the provider.
    EXPECT_EQ(plan->limits, turn_limits_for(agent_.max_turns, agent_.token_budget, 1234));

    // A second message finds the session bound and keeps its workspace.
    auto again = plan_message_turn(pool(), request());
    ASSERT_TRUE(again) << again.error().full_text();
    EXPECT_EQ(again->session.workspace_id, plan->session.workspace_id);
}

// Request errors are tried first, each on a fresh request, then catalogue states that are switched
// one after another in the database.
TEST_F(TurnPlanTest, FailuresGiveTheMessageTexts) {
    auto other = make_session("Other");
    struct Case {
        const char* what;
        std::function<void(MessageTurnRequest&)> change;
        std::string expected;
    };
    // Well formed as an id but held by no row, so the failure comes from the lookup and not from
    // reading the id; "not an id" below covers the other way.
    const std::string ghost = "0190a000-0000-7000-8000-0000000000ee";
    const std::vector<Case> cases{
        {"unknown session", [&](auto& r) { r.session_id = ghost; }, std::string(kSessionNotFoundText)},
        {"unknown thread", [&](auto& r) { r.thread_id = ghost; }, std::string(kThreadNotFoundText)},
        {"foreign thread", [&](auto& r) { r.thread_id = *other.root_thread_id; }, std::string(kThreadNotInSessionText)},
        {"unknown model", [&](auto& r) { r.model_id = ghost; }, std::string(kSelectedModelNotFoundText)},
        {"no folder",
         [&](auto& r) {
             r.workspace_path.reset();
             r.workspace_fallback = "none";
         },
         ""},
    };
    for (const auto& c : cases) {
        auto r = request();
        c.change(r);
        // An empty expected text marks the one change that must still give a plan.
        if (c.expected.empty()) {
            // A blank folder with no fallback binds nothing and still plans.
            EXPECT_TRUE(plan_message_turn(pool(), r)) << c.what;
            continue;
        }
        EXPECT_EQ(plan_error(r), c.expected) << c.what;
    }
    EXPECT_FALSE(plan_message_turn(pool(), [&] {
                     auto r = request();
                     r.session_id = "not an id";
                     return r;
                 }()));

    // Catalogue states, in the order the plan checks them.
    exec_sql(pool(), "UPDATE models SET enabled = 0 WHERE id = ?", {model_.id});
    // Each state is put right before the next is broken, so every check sees a single new cause
    // and is not hidden by an earlier one.
    EXPECT_EQ(plan_error(request()), std::string(kSelectedModelDisabledText));
    exec_sql(pool(), "UPDATE models SET enabled = 1 WHERE id = ?", {model_.id});
    exec_sql(pool(), "UPDATE providers SET enabled = 0 WHERE id = ?", {provider_.id});
    EXPECT_EQ(plan_error(request()), std::string(kSelectedProviderDisabledText));
    exec_sql(pool(), "UPDATE providers SET enabled = 1 WHERE id = ?", {provider_.id});
    auto key = db::get_provider_credential(pool(), *provider_.credential_id);
    ASSERT_TRUE(key && *key);
    // Removes the secret but keeps the credential row that points to it, which gives "key
    // missing". Clearing credential_id afterwards is a different case with its own text.
    ASSERT_TRUE(security::delete_credential((*key)->keychain_service, (*key)->keychain_account));
    EXPECT_EQ(plan_error(request()), std::string(kApiKeyMissingText));
    exec_sql(pool(), "UPDATE providers SET credential_id = NULL WHERE id = ?", {provider_.id});
    EXPECT_EQ(plan_error(request()), std::string(kNoCredentialText));
    exec_sql(pool(), "UPDATE agents SET enabled = 0 WHERE id = ?", {agent_.id});
    // Disabling the agent alone would not fail, because a session that names no agent gets a
    // default one. The session has to name it.
    exec_sql(pool(), "UPDATE sessions SET default_agent_id = ? WHERE id = ?", {agent_.id, session_.id});
    // The provider still has no credential at this point, yet the agent's text is returned: the
    // agent is checked before the credential.
    EXPECT_EQ(plan_error(request()), std::string(kSelectedAgentDisabledText));
}

// Sending a message and delegating to an agent share one resolution; the set of texts passed in
// decides how the same failure reads to each.
TEST_F(TurnPlanTest, ModelCallResolutionWordsItsFailuresForEachCaller) {
    db::Provider dangling = provider_;
    exec_sql(pool(), "UPDATE providers SET enabled = 0 WHERE id = ?", {provider_.id});
    auto message = resolve_model_call(pool(), agent_, model_, kMessageCallTexts);
    auto delegation = resolve_model_call(pool(), agent_, model_, kDelegationCallTexts);
    ASSERT_FALSE(message);
    ASSERT_FALSE(delegation);
    EXPECT_EQ(message.error().full_text(), std::string(kSelectedProviderDisabledText));
    // The delegation text names the provider by id, while the message text is a fixed sentence.
    EXPECT_EQ(delegation.error().full_text(), "provider " + provider_.id + " is disabled");

    exec_sql(pool(), "UPDATE providers SET enabled = 1 WHERE id = ?", {provider_.id});
    // Changed in memory alone, so the provider lookup misses while the catalogue rows stay valid
    // for the last part of the test.
    db::Model orphan = model_;
    orphan.provider_id = "0190a000-0000-7000-8000-0000000000ff";
    EXPECT_EQ(resolve_model_call(pool(), agent_, orphan, kMessageCallTexts).error().full_text(),
              std::string(kProviderNotFoundText));
    EXPECT_EQ(resolve_model_call(pool(), agent_, orphan, kDelegationCallTexts).error().full_text(),
              "provider 0190a000-0000-7000-8000-0000000000ff not found");

    auto call = resolve_model_call(pool(), agent_, model_, kDelegationCallTexts);
    ASSERT_TRUE(call) << call.error().full_text();
    EXPECT_EQ(call->api_key, "sk-plan");
    EXPECT_EQ(call->provider.id, provider_.id);
    // The chain begins with the calling agent itself, so an agent further down can tell that it is
    // already part of the chain.
    EXPECT_EQ(call->settings.ancestor_chain, std::vector<std::string>{agent_.id});
}

// With no enabled agent and none named by the session, planning creates one instead of failing. It
// takes the existing model and receives the full default tool list.
TEST_F(TurnPlanTest, DefaultAgentIsMadeAndGrantedWhenNoneIsEnabled) {
    exec_sql(pool(), "UPDATE agents SET enabled = 0 WHERE id = ?", {agent_.id});
    auto plan = plan_message_turn(pool(), request());
    ASSERT_TRUE(plan) << plan.error().full_text();
    EXPECT_EQ(plan->agent.name, kDefaultAgentName);
    EXPECT_EQ(plan->agent.default_model_id, model_.id);
    EXPECT_EQ(plan->tool_grants.size(), kDefaultAgentTools.size());
}

// The preview returns what it can find and leaves the rest empty, so a missing thread, folder or
// agent is not an error to its caller.
TEST_F(TurnPlanTest, PreviewCountsWhatAMessageWouldUseAndNeverFails) {
    // An unknown thread has no folder and no rules.
    auto none = preview_thread_turn(pool(), "0190a000-0000-7000-8000-0000000000ee");
    EXPECT_EQ(none.agent->id, agent_.id);  // the first enabled agent, even without a thread
    EXPECT_FALSE(none.workspace_root);
    EXPECT_TRUE(none.workspace_rules.empty());

    // A thread without a workspace works in its own folder.
    exec_sql(pool(), "UPDATE threads SET cwd = ? WHERE id = ?", {workspace_.path().string(), *session_.root_thread_id});
    auto cwd = preview_thread_turn(pool(), *session_.root_thread_id);
    ASSERT_TRUE(cwd.workspace_root);
    // The thread has no workspace, so its cwd is used, and the rules file is read from there.
    EXPECT_EQ(cwd.workspace_root->path(), std::filesystem::canonical(workspace_.path()));
    EXPECT_EQ(cwd.workspace_rules, load_workspace_rules(workspace_.path()));
    EXPECT_EQ(cwd.tool_grants, std::vector<std::string>{"file.read"});

    // The session's own agent is measured even when disabled; without one, and with no agent
    // enabled, there is none.
    exec_sql(pool(), "UPDATE agents SET enabled = 0 WHERE id = ?", {agent_.id});
    exec_sql(pool(), "UPDATE sessions SET default_agent_id = ? WHERE id = ?", {agent_.id, session_.id});
    // Differs from sending a message, where a disabled agent named by the session stops the plan.
    EXPECT_EQ(preview_thread_turn(pool(), *session_.root_thread_id).agent->id, agent_.id);
    exec_sql(pool(), "UPDATE sessions SET default_agent_id = NULL WHERE id = ?", {session_.id});
    // The preview creates no default agent, although planning a message would do so in this same
    // state.
    EXPECT_FALSE(preview_thread_turn(pool(), *session_.root_thread_id).agent);
}

TEST_F(TurnPlanTest, StoredFolderRefusedTodayIsRefusedAtTurnTime) {
    // Folders stored before folders were checked: the turn names the folder and stops before any
    // model is resolved; nothing is bound anew, and the preview reads nothing there.
    const test::TempDir home{"kestrune-turn-plan-home"};
    // The refusal texts quote the folder, so the expected strings need the same resolved form that
    // the check produces.
    const std::filesystem::path home_dir = std::filesystem::canonical(home.path());
    std::filesystem::create_directories(home_dir / ".ssh");
    std::filesystem::create_directories(home_dir / "project");
    std::ofstream(home_dir / "AGENTS.md") << "Home rules.\n";
    // Passes a temporary folder as the home folder, so the outcome does not depend on the account
    // that runs the test.
    const tools::RefusedPlaces places{home_dir, {}, {}};
    struct Case {
        std::string folder;
        std::string fallback;
        std::string expected;  // empty: the plan works there
        bool home_fallback = false;
    };
    // The same home folder appears twice: with fallback "none" it is refused, with "home" it is
    // accepted and marked as the fallback. Its parent is refused even with "home", since opening
    // it would take in the home folder, while a project inside it is fine.
    const std::vector<Case> cases{
        {"/", "home", "Kestrune does not open / as a project: it holds every folder of the system"},
        {"/etc", "home", "Kestrune does not open /etc as a project: it is a system folder"},
        {(home_dir / ".ssh").string(), "home",
         "Kestrune does not open " + (home_dir / ".ssh").string() + " as a project: it holds keys or credentials"},
        {home_dir.parent_path().string(), "home",
         "Kestrune does not open " + home_dir.parent_path().string() +
             " as a project: it holds your home folder; choose a folder inside it"},
        {home_dir.string(), "none", std::string(tools::kHomeRefusedText)},
        // Chats without a folder belong to the home folder by the user's choice, under guard.
        {home_dir.string(), "home", "", true},
        {(home_dir / "project").string(), "none", ""},
    };
    for (const auto& c : cases) {
        auto session = make_session("Stored");
        // Inserted directly, since the folders would be refused on the normal way in. The id ends
        // in 100 plus the case's index, a100 for the first and a103 for the fourth, which keeps
        // the last group at twelve digits. The index is worked out from the address of c, so the
        // loop variable must stay a reference.
        exec_sql(pool(),
                 "INSERT INTO workspaces (id, name, root_path, is_default, created_at_ms, "
                 "updated_at_ms) VALUES (?, 'old', ?, 0, 1, 1)",
                 {"0190a000-0000-7000-8000-00000000a" + std::to_string(100 + (&c - cases.data())), c.folder});
        const std::string workspace_id = text_of(pool(), "SELECT id FROM workspaces WHERE root_path = ?", {c.folder});
        exec_sql(pool(), "UPDATE sessions SET workspace_id = ? WHERE id = ?", {workspace_id, session.id});
        // A provider that cannot be resolved shows whether the plan went on to the model.
        exec_sql(pool(), "UPDATE providers SET enabled = 0 WHERE id = ?", {provider_.id});
        MessageTurnRequest r;
        r.session_id = session.id;
        r.thread_id = *session.root_thread_id;
        // workspace_path is left unset, so the folder comes from the stored workspace and not from
        // the request.
        r.workspace_fallback = c.fallback;
        r.refused_places = places;
        auto refused = plan_message_turn(pool(), r);
        ASSERT_FALSE(refused) << c.folder;
        // The provider is disabled as well, so receiving the folder's text proves that the folder
        // is checked before the model is resolved.
        if (!c.expected.empty()) {
            EXPECT_EQ(refused.error().full_text(), c.expected) << c.folder;
            // The context figures count the home folder as the fallback's; nothing else refused.
            EXPECT_EQ(preview_thread_turn(pool(), *session.root_thread_id, places).workspace_root.has_value(),
                      c.folder == home_dir.string())
                << c.folder;
            continue;
        }
        // An accepted folder gets as far as the disabled provider. Once that is enabled, the same
        // request must plan in full.
        EXPECT_EQ(refused.error().full_text(), std::string(kSelectedProviderDisabledText)) << c.folder;
        exec_sql(pool(), "UPDATE providers SET enabled = 1 WHERE id = ?", {provider_.id});
        auto plan = plan_message_turn(pool(), r);
        ASSERT_TRUE(plan) << plan.error().full_text();
        ASSERT_TRUE(plan->workspace_root) << c.folder;
        EXPECT_EQ(plan->workspace_root->path(), std::filesystem::path(c.folder));
        EXPECT_EQ(plan->workspace_root->is_home_fallback(), c.home_fallback) << c.folder;
        // The session keeps the workspace it was stored with; planning must not bind it to a new
        // one.
        EXPECT_EQ(plan->session.workspace_id, workspace_id);
    }
    // Refused cases leave the loop body before the provider is enabled again, so this restores it
    // whichever case came last.
    exec_sql(pool(), "UPDATE providers SET enabled = 1 WHERE id = ?", {provider_.id});

    // A thread's stored working folder is checked the same way.
    auto loose = make_session("Loose");
    // This session has no workspace, which leaves the thread's cwd as the folder to check.
    exec_sql(pool(), "UPDATE threads SET cwd = '/' WHERE id = ?", {*loose.root_thread_id});
    MessageTurnRequest r;
    r.session_id = loose.id;
    r.thread_id = *loose.root_thread_id;
    r.workspace_fallback = "none";
    r.refused_places = places;
    auto refused = plan_message_turn(pool(), r);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().full_text(),
              "Kestrune does not open / as a project: it holds every folder of the system");
    // COALESCE turns a null workspace into an empty text, so this holds when the refusal has bound
    // nothing.
    EXPECT_TRUE(text_of(pool(), "SELECT COALESCE(workspace_id, '') FROM sessions WHERE id = ?", {loose.id}).empty());
}

// Rounds follow max_turns within 1 to 50, and tool calls are twice max_turns within 1 to 100.
TEST(TurnPlanParts, TurnLimitsFollowTheAgent) {
    struct Case {
        int64_t max_turns;
        uint32_t rounds;
        uint32_t calls;
    };
    // 0 gives 1 and 1, because twice 0 is raised to the minimum by itself; 49 gives 49 and 98;
    // 1000 stops at 50 and 100. A negative count ends at the upper bounds, as if it were very
    // large.
    for (const auto& c : std::vector<Case>{
             {0, 1, 1}, {1, 1, 2}, {25, 25, 50}, {49, 49, 98}, {50, 50, 100}, {1000, 50, 100}, {-3, 50, 100}}) {
        auto limits = turn_limits_for(c.max_turns, std::nullopt);
        EXPECT_EQ(limits.max_rounds, c.rounds) << c.max_turns;
        EXPECT_EQ(limits.max_tool_calls, c.calls) << c.max_turns;
        // With no budget on the agent and no timeout passed, the defaults are 200000 tokens and
        // 300000 ms.
        EXPECT_EQ(limits.token_budget, 200000u);
        EXPECT_EQ(limits.timeout_ms, 300000u);
    }
    EXPECT_EQ(turn_limits_for(10, 1234).token_budget, 1234u);
}

// The prompt is joined from the agent's text, the fixed conduct block, skills and rules, in that
// order. Each piece is trimmed, and a piece that is blank after trimming is dropped together with
// its separator.
TEST(TurnPlanParts, SystemPromptJoinsItsPieces) {
    // Pins the length of the block, so an accidental edit of its text is likely to fail here
    // first.
    EXPECT_EQ(kWorkspaceConductBlock.size(), 430u);
    EXPECT_EQ(send_system_prompt(std::nullopt, "", ""), std::string(kWorkspaceConductBlock));
    EXPECT_EQ(send_system_prompt(std::string("  \n"), " ", "\n"), std::string(kWorkspaceConductBlock));
    // "  Be kind. \n" becomes "Be kind.", and one empty line separates each piece from the next,
    // with none at either end.
    EXPECT_EQ(send_system_prompt(std::string("  Be kind. \n"), "  skills  ", "\nrules\n"),
              "Be kind.\n\n" + std::string(kWorkspaceConductBlock) + "\n\nskills\n\nrules");
    EXPECT_EQ(send_system_prompt(std::nullopt, "", " rules "), std::string(kWorkspaceConductBlock) + "\n\nrules");
}

// A requested folder wins and is not marked as a fallback. Without one, "none" yields no folder at
// all and "home" yields one marked from_fallback.
TEST(TurnPlanParts, BindingFolderFollowsRequestAndFallback) {
    const test::TempDir project{"kestrune-binding"};
    auto requested = resolve_binding_folder(*tools::check_workspace_root(project.path().string(), {}), "none");
    ASSERT_TRUE(requested);
    EXPECT_EQ(requested->folder, std::filesystem::canonical(project.path()).string());
    EXPECT_FALSE(requested->from_fallback);
    EXPECT_FALSE(resolve_binding_folder(std::nullopt, "none"));
    auto home = resolve_binding_folder(std::nullopt, "home");
    ASSERT_TRUE(home);
    EXPECT_TRUE(home->from_fallback);
    // The home folder differs between machines, so the test asks just for a path that is not
    // empty.
    EXPECT_FALSE(home->folder.empty());
}

}  // namespace
}  // namespace kestrune::agent
