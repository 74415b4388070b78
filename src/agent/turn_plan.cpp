/*
 * Resolves a message request into what a turn needs to run: workspace folder, agent, model,
 * provider client with its key, settings, tool grants, prompt and limits. plan_message_turn takes
 * these in a fixed order, since each step reads results of earlier ones, and stops at the first
 * error; message_turn_request then moves the parts of the plan into the turn's request. Planning
 * can write to the database: it may bind a workspace, store an agent's default model or grant
 * default tools. preview_thread_turn gathers similar figures for a thread without those writes and
 * treats what it cannot read as absent.
 */
#include "agent/turn_plan.hpp"

#include <fmt/format.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "agent/default_agent.hpp"
#include "agent/skill_prompt.hpp"
#include "agent/workspace_rules.hpp"
#include "core/failure.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "core/uuid.hpp"
#include "db/pool.hpp"
#include "db/repository/capability.hpp"
#include "db/repository/collaboration.hpp"
#include "db/repository/provider_key.hpp"
#include "db/repository/workspace.hpp"
#include "provider_anthropic/anthropic_client.hpp"
#include "provider_openai/openai_client.hpp"
#include "security/artifact_file.hpp"
#include "security/user_key.hpp"
#include "tools/skill/skill_discovery.hpp"

namespace kestrune::agent {

namespace turn_plan_detail {

constexpr std::string_view kTarget = "kestrune_desktop_lib::commands";

// Malformed JSON is treated like an empty column, because parsing runs with exceptions off and a
// discarded value gives none. A bad stored override therefore does not stop the turn.
std::optional<provider::JsonBox> json_column(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto parsed = nlohmann::json::parse(*text, nullptr, false);
    if (parsed.is_discarded()) return std::nullopt;
    return provider::JsonBox(std::move(parsed));
}

// The pattern is known only at run time, so fmt cannot check it while compiling: it must be a
// valid format string that needs no more than one argument, or formatting throws.
core::Error id_text(std::string_view pattern, std::string_view id) {
    return core::Error(fmt::format(fmt::runtime(pattern), id));
}

// The user's profile folder: $HOME, else the password database's entry; none when neither says.
std::optional<std::string> profile_folder() {
    if (auto home = security::user_home_dir()) return home->string();
    return std::nullopt;
}

// Binds the session to the workspace of the folder; gives the bound id, or none when another
// writer bound it first.
core::Result<std::optional<std::string>> bind_workspace(db::Pool& pool, const std::string& session_id,
                                                        const BindingFolder& binding) {
    // The emptiness test works on the normalized text, so a path that normalizes to nothing is
    // refused here before any row is written.
    const std::string normalized = security::normalize_path_text(binding.folder);
    if (normalized.empty()) {
        return core::fail(std::string(db::kWorkspaceRootEmptyText),
                          core::failure<core::FailureCode::folder_path_empty>());
    }
    db::SessionWorkspaceBinding row;
    row.root_path = normalized;
    row.name = binding.from_fallback ? std::string(kHomeWorkspaceName)
                                     : security::path_display_name(std::filesystem::path(normalized));
    // Set for the home fallback alone; binding a requested folder does not ask for an existing
    // workspace to be renamed.
    row.rename_existing = binding.from_fallback;
    return db::bind_session_workspace(pool, session_id, row);
}

// "First" follows the order in which select_models lists the rows. No enabled model is a plain
// empty result, not an error, so callers decide what that means.
core::Result<std::optional<db::Model>> first_enabled_model(db::Pool& pool) {
    auto models = TRY(db::select_models(pool, std::nullopt));
    for (auto& model : models) {
        if (model.enabled) return std::optional<db::Model>(std::move(model));
    }
    return std::optional<db::Model>{};
}

core::Result<db::Agent> resolve_agent(db::Pool& pool, const db::Session& session,
                                      const std::optional<db::Model>& requested) {
    std::optional<db::Agent> agent;
    // A session that names an agent does not search the list: if that agent is gone, the code goes
    // on to the default agent below instead of taking the first enabled one.
    if (session.default_agent_id) {
        agent = TRY(db::get_agent(pool, *session.default_agent_id));
    } else {
        auto agents = TRY(db::select_agents(pool));
        for (auto& a : agents) {
            if (a.enabled) {
                agent = std::move(a);
                break;
            }
        }
    }
    if (agent) {
        // Can apply only to the session's own agent, since the search above picks enabled ones. A
        // disabled choice is reported and not replaced by another agent.
        if (!agent->enabled) return core::fail(std::string(kSelectedAgentDisabledText));
        // An agent without a default model adopts the requested one, and the row is saved, so the
        // choice outlives this message. An agent that has a default keeps it, and the request
        // counts for this turn only.
        if (!agent->default_model_id && requested) {
            agent->default_model_id = requested->id;
            TRY(db::update_agent_row(pool, *agent));
        }
        return std::move(*agent);
    }
    // No usable agent: a seed model for the agent that ensure_default_agent picks or creates.
    std::optional<std::string> seed;
    // The seed is sought in falling order of preference: the requested model, the stored default,
    // then the first enabled one. With none of them there is nothing to give a default agent, so
    // the message ends.
    if (requested) seed = requested->id;
    if (!seed) seed = TRY(db::get_default_model_id(pool));
    if (!seed) {
        auto first = TRY(first_enabled_model(pool));
        if (first) seed = first->id;
    }
    if (!seed)
        return core::fail(std::string(kNoModelAvailableText), core::failure<core::FailureCode::no_model_available>());
    return ensure_default_agent(pool, *seed);
}

// Picks the requested model, else the agent's default, else the stored default, else the first
// enabled one. The search for an enabled model runs only when nobody named a model: a named
// default that no longer exists is an error, so the turn does not move to a different model
// unnoticed.
core::Result<db::Model> resolve_model(db::Pool& pool, const db::Agent& agent, std::optional<db::Model> requested) {
    std::optional<db::Model> model = std::move(requested);
    if (!model) {
        std::optional<std::string> candidate = agent.default_model_id;
        if (!candidate) candidate = TRY(db::get_default_model_id(pool));
        if (candidate) {
            model = TRY(db::get_model(pool, *candidate));
            if (!model)
                return core::fail(std::string(kNoModelAvailableText),
                                  core::failure<core::FailureCode::no_model_available>());
        } else {
            model = TRY(first_enabled_model(pool));
        }
    }
    if (!model)
        return core::fail(std::string(kNoModelAvailableText), core::failure<core::FailureCode::no_model_available>());
    // Applies to every source above, so a disabled model is refused whether it was requested or
    // came from a default.
    if (!model->enabled) return core::fail(std::string(kSelectedModelDisabledText));
    return std::move(*model);
}

// The agent's grants; an agent named "Default" without any is given the default set first. A
// grant list that cannot be read counts as none.
core::Result<std::vector<std::string>> granted_tools(db::Pool& pool, const db::Agent& agent) {
    auto grants = db::list_agent_tool_grants(pool, agent.id);
    std::vector<std::string> out = grants ? std::move(*grants) : std::vector<std::string>{};
    // An unreadable list is empty here too, so for this agent it also leads to the default grants.
    // From this point errors do count: a failed grant or a failed second read ends the planning.
    if (out.empty() && agent.name == kDefaultAgentName) {
        if (TRY(grant_default_agent_tools(pool, agent.id))) out = TRY(db::list_agent_tool_grants(pool, agent.id));
    }
    return out;
}

// The collaboration pool's share of the run settings; the pool never fails the message.
void apply_collaboration_pool(db::Pool& pool, const std::optional<std::string>& requested, TurnSettings& settings) {
    // Every early return leaves the settings without a pool, which is the single-agent path. A
    // blank id is the ordinary case and is not logged.
    if (!requested || core::unicode::trim_unicode(*requested).empty()) return;
    auto id = core::parse_uuid(core::unicode::trim_unicode(*requested));
    if (!id) {
        core::log::warn(kTarget, "ignoring invalid collaboration_pool_id");
        return;
    }
    auto row = db::get_collaboration_pool(pool, *id);
    if (!row) {
        core::log::warn(kTarget, "failed to load collaboration pool; keeping Single path",
                        {{"error", row.error().full_text()}});
        return;
    }
    if (!*row) {
        core::log::info(kTarget, "collaboration pool not found; keeping Single path", {{"id", *id}});
        return;
    }
    if (!(*row)->enabled) {
        core::log::info(kTarget, "collaboration pool disabled; keeping Single path", {{"id", *id}});
        return;
    }
    // Set before the policy is read, so a policy that is missing or cannot be loaded leaves the
    // pool in use, just without its own limits.
    settings.pool_id = *id;
    auto policy = db::get_collaboration_policy(pool, *id);
    if (!policy) {
        core::log::warn(kTarget, "failed to load collaboration pool policy", {{"error", policy.error().full_text()}});
        return;
    }
    if (*policy) {
        // A stored 0 becomes 1, so the pool can still run one task at a time.
        settings.pool_max_parallelism = std::max<uint32_t>((*policy)->max_parallel_tasks, 1);
        settings.pool_requests_per_second = (*policy)->requests_per_second;
    }
}

}  // namespace turn_plan_detail

// Derives both limits from max_turns, where a negative value asks for the caps. For example, 10
// gives 10 rounds and 20 tool calls, 80 gives 50 and 100, 0 gives 1 and 1, and -1 gives 50 and
// 100.
TurnLimits turn_limits_for(int64_t max_turns, std::optional<uint64_t> token_budget, uint64_t timeout_ms) {
    TurnLimits limits;
    if (max_turns <= 0) {
        limits.max_rounds = max_turns == 0 ? 1 : 50;
    } else {
        limits.max_rounds = static_cast<uint32_t>(std::min<int64_t>(max_turns, 50));
    }
    if (max_turns < 0) {
        limits.max_tool_calls = 100;
    } else {
        // Allows two calls per round; the lower bound keeps one call for a max_turns of 0, where
        // doubling gives 0.
        limits.max_tool_calls = static_cast<uint32_t>(std::clamp<int64_t>(2 * max_turns, 1, 100));
    }
    limits.token_budget = token_budget.value_or(kDefaultTurnTokenBudget);
    limits.timeout_ms = timeout_ms;
    return limits;
}

std::optional<BindingFolder> resolve_binding_folder(const std::optional<tools::WorkspaceRoot>& requested,
                                                    std::string_view fallback) {
    // A requested folder wins even when the fallback is "none", which only rules out the home
    // folder. The flag records which case it was, and bind_workspace uses it for the name and for
    // renaming.
    if (requested) return BindingFolder{requested->path().string(), false};
    if (fallback == "none") return std::nullopt;
    auto home = turn_plan_detail::profile_folder();
    if (!home) return std::nullopt;
    return BindingFolder{std::move(*home), true};
}

// Joins the agent's own prompt, the conduct block, the skills and the rules in that order, with a
// blank line between pieces. Blank pieces add no separator: with no agent prompt, no skills and
// the rules "Use tabs", the result is the conduct block, a blank line and "Use tabs".
std::string send_system_prompt(const std::optional<std::string>& agent_prompt, std::string_view skills_block,
                               std::string_view rules_text) {
    std::string extra;
    for (std::string_view piece : {skills_block, rules_text}) {
        auto trimmed = core::unicode::trim_unicode(piece);
        if (trimmed.empty()) continue;
        if (!extra.empty()) extra += "\n\n";
        extra += trimmed;
    }
    std::string out;
    if (agent_prompt) {
        auto own = core::unicode::trim_unicode(*agent_prompt);
        if (!own.empty()) {
            out += own;
            out += "\n\n";
        }
    }
    // Added without a condition, so the prompt has this block even when every other piece is
    // empty.
    out += kWorkspaceConductBlock;
    auto extra_trimmed = core::unicode::trim_unicode(extra);
    if (!extra_trimmed.empty()) {
        out += "\n\n";
        out += extra_trimmed;
    }
    return out;
}

TurnSettings run_settings_for(const db::Agent& agent, const db::Model& model, const db::Provider& provider,
                              std::optional<std::string> reasoning_effort) {
    TurnSettings s;
    s.provider_requests_per_second = provider.requests_per_second;
    s.model_requests_per_second = model.requests_per_second;
    // The chain starts with the agent itself and goes with depth 0 below. Delegation needs both
    // starting values to tell how deep a run is and which agents it came through.
    s.ancestor_chain = {agent.id};
    s.provider_name = provider.name;
    s.endpoint_mode = std::string(domain::as_str(model.endpoint_mode));
    s.endpoint_path = model.endpoint_path;
    s.reasoning_effort = std::move(reasoning_effort);
    s.max_output_tokens = model.max_output_tokens;
    // The agent, provider and model limits are kept side by side, not merged into a minimum here.
    // The pool's limits are added later by apply_collaboration_pool.
    s.agent_max_parallelism = agent.max_parallelism;
    s.provider_max_parallelism = provider.max_parallelism;
    s.model_max_parallelism = model.max_parallelism;
    s.request_overrides = turn_plan_detail::json_column(model.request_overrides_json);
    s.request_headers = turn_plan_detail::json_column(model.request_headers_json);
    s.delegation_depth = 0;
    s.provider_id = provider.id;
    s.model_id = model.id;
    s.agent_id = agent.id;
    return s;
}

provider::ProviderClientPtr provider_client_for(const db::Provider& p) {
    std::optional<std::string_view> headers;
    // The view points into the provider row, so the row has to stay alive and unchanged until
    // create returns.
    if (p.default_headers_json) headers = *p.default_headers_json;
    // Anthropic has its own client; any other protocol value gets the OpenAI one, so a newly added
    // protocol would land there unless a branch is added.
    if (p.protocol == domain::ProviderProtocol::Anthropic) {
        return provider_anthropic::AnthropicClient::create(p.base_url, p.timeout_ms, p.max_retries, headers);
    }
    return provider_openai::OpenAiClient::create(p.base_url, p.timeout_ms, p.max_retries, headers);
}

// Checks that the model can be called and builds the client, settings and key for it. The caller
// passes the message texts, so the same checks can be worded for different uses; each text is
// filled with the id of the row that caused the refusal. The checks run from the provider row to
// the secret, and the client is not created until all have passed.
core::Result<ModelCall> resolve_model_call(db::Pool& pool, const db::Agent& agent, const db::Model& model,
                                           const ModelCallTexts& texts) {
    namespace d = turn_plan_detail;
    auto prov = TRY(db::get_provider(pool, model.provider_id));
    if (!prov) return core::fail(d::id_text(texts.provider_not_found, model.provider_id));
    if (!model.enabled) return core::fail(d::id_text(texts.model_disabled, model.id));
    if (!prov->enabled) return core::fail(d::id_text(texts.provider_disabled, prov->id));
    // Without a key the provider cannot be asked: the page leads the user to its settings.
    const auto key_missing = core::failure<core::FailureCode::provider_key_missing>(prov->name);
    if (!prov->credential_id) return core::fail(d::id_text(texts.no_credential, prov->id), key_missing);
    auto key = TRY(db::load_provider_key(pool, *prov));
    if (key.lookup == db::ProviderKeyLookup::CredentialNotFound) {
        return core::fail(d::id_text(texts.credential_not_found, *prov->credential_id), key_missing);
    }
    // Covers the remaining lookup results, where the credential exists but gave no usable key.
    if (key.lookup != db::ProviderKeyLookup::Found) return core::fail(std::string(kApiKeyMissingText), key_missing);

    ModelCall out;
    // The client and the settings read the provider row, so they are built before it is moved into
    // the result at the end.
    out.client = provider_client_for(*prov);
    out.settings = run_settings_for(agent, model, *prov, db::effective_reasoning_effort(pool, model));
    out.api_key = std::move(key.secret);
    out.provider = std::move(*prov);
    return out;
}

tools::RefusedPlaces run_refused_places(tools::RefusedPlaces places) {
    // A home given by the caller is kept. If the home folder cannot be determined either, the
    // field stays an empty path.
    if (places.home.empty()) places.home = security::user_home_dir().value_or(std::filesystem::path());
    return places;
}

tools::RefusedPlaces run_refused_places(const std::vector<std::filesystem::path>& protected_folders) {
    tools::RefusedPlaces places;
    // Both of the application's folders are refused alike, so their order does not matter.
    if (!protected_folders.empty()) places.data_root = protected_folders[0];
    // Entries past the second are not looked at, and with a shorter list the fields stay empty.
    // The home folder is filled in by the overload called next.
    if (protected_folders.size() > 1) places.app_dir = protected_folders[1];
    return run_refused_places(std::move(places));
}

core::Result<tools::WorkspaceRoot> stored_run_root(std::string_view folder, const tools::RefusedPlaces& places,
                                                   bool home_fallback) {
    // The home folder is completed before the check, so callers may pass places that lack it.
    return tools::check_turn_root(folder, run_refused_places(places), home_fallback);
}

// Looks for the folder in the session's workspace, then the request, then the thread's cwd, and
// takes the first one present. A stored folder that the check refuses ends the search with an
// error; it does not fall through to the next source, so a turn cannot quietly run in a different
// folder. Having no folder at all is a valid result.
core::Result<std::optional<tools::WorkspaceRoot>> turn_workspace_root(
    db::Pool& pool, const db::Session& session, const db::Thread& thread,
    const std::optional<tools::WorkspaceRoot>& requested_folder, const tools::RefusedPlaces& places,
    bool home_fallback) {
    using Root = std::optional<tools::WorkspaceRoot>;
    // A workspace id whose root cannot be found counts as no workspace, and the search goes on
    // below.
    if (session.workspace_id) {
        auto root = TRY(db::get_workspace_root(pool, *session.workspace_id));
        if (root) return Root(TRY(stored_run_root(*root, places, home_fallback)));
    }
    // Already a WorkspaceRoot, so it is used as given; the two stored sources are plain text and
    // have to pass stored_run_root first.
    if (requested_folder) return Root(*requested_folder);
    if (thread.cwd) return Root(TRY(stored_run_root(*thread.cwd, places, home_fallback)));
    return Root{};
}

core::Result<TurnPlan> plan_message_turn(db::Pool& pool, const MessageTurnRequest& request) {
    namespace d = turn_plan_detail;
    TurnPlan plan;
    auto session = TRY(db::get_session(pool, request.session_id));
    if (!session) return core::fail(std::string(kSessionNotFoundText));
    plan.session = std::move(*session);
    auto thread = TRY(db::get_thread(pool, request.thread_id));
    if (!thread) return core::fail(std::string(kThreadNotFoundText));
    plan.thread = std::move(*thread);
    // Both ids come from the request and each may exist on its own. This keeps a message from
    // running in one session while being stored in a thread of another.
    if (plan.thread.session_id != plan.session.id) return core::fail(std::string(kThreadNotInSessionText));

    // A session that is already bound keeps its workspace, whatever folder the request names. The
    // new id is put into the plan's copy of the session, because the folder lookup below reads it
    // from there.
    if (!plan.session.workspace_id) {
        if (auto binding = resolve_binding_folder(request.workspace_path, request.workspace_fallback)) {
            plan.session.workspace_id = TRY(d::bind_workspace(pool, plan.session.id, *binding));
        }
    }
    // Before anything else is resolved: a refused stored folder ends the message here, so no
    // model is asked and no tool runs there.
    plan.workspace_root = TRY(turn_workspace_root(pool, plan.session, plan.thread, request.workspace_path,
                                                  request.refused_places, request.workspace_fallback != "none"));

    std::optional<db::Model> requested;
    if (request.model_id) {
        requested = TRY(db::get_model(pool, *request.model_id));
        if (!requested) {
            return core::fail(std::string(kSelectedModelNotFoundText),
                              core::failure<core::FailureCode::selected_model_gone>());
        }
    }
    // The agent comes before the model because resolve_model may need its default. The requested
    // model is lent to the first call and moved into the second, so the two lines cannot be
    // swapped.
    plan.agent = TRY(d::resolve_agent(pool, plan.session, requested));
    plan.model = TRY(d::resolve_model(pool, plan.agent, std::move(requested)));

    auto call = TRY(resolve_model_call(pool, plan.agent, plan.model, kMessageCallTexts));
    plan.provider = std::move(call.provider);
    plan.api_key = std::move(call.api_key);
    plan.client = std::move(call.client);
    plan.settings = std::move(call.settings);

    plan.tool_grants = TRY(d::granted_tools(pool, plan.agent));
    // Writes into plan.settings, so it has to come after those were moved in from the call; done
    // earlier, its pool values would be overwritten.
    d::apply_collaboration_pool(pool, request.collaboration_pool_id, plan.settings);

    if (plan.workspace_root) plan.workspace_rules = load_workspace_rules(plan.workspace_root->path());
    const SkillPlaces skill_places{plan.workspace_root, tools::user_skills_dir()};
    // Adds the tools that skills allow to this turn's list only; the agent's stored grants do not
    // change here.
    merge_skill_tools(plan.tool_grants, load_skill_allowed_tools(pool, skill_places));
    const std::string skills_block = load_skill_prompt_block(pool, skill_places);
    // Needs the workspace rules and the skills block loaded above. Without a workspace folder the
    // rules are empty and add nothing.
    plan.system_prompt = send_system_prompt(plan.agent.system_prompt, skills_block, plan.workspace_rules);
    plan.limits = turn_limits_for(plan.agent.max_turns, plan.agent.token_budget, request.timeout_ms);
    return plan;
}

// Moves the settings, client, key, grants and prompt out of the plan, so it can be used once per
// plan. The session, thread, agent, model, provider and workspace folder stay readable afterwards.
TurnRequest message_turn_request(TurnPlan& plan, const MessageTurnRequest& message) {
    TurnRequest turn;
    turn.settings = std::move(plan.settings);
    turn.user_text = message.content;
    // An empty list leaves user_parts absent, which store_user_item takes as a plain text message.
    if (!message.parts.empty()) turn.user_parts = message.parts;
    turn.provider_client = std::move(plan.client);
    turn.api_key = std::move(plan.api_key);
    turn.model_key = plan.model.model_key;
    turn.tool_grants = std::move(plan.tool_grants);
    turn.session_id = message.session_id;
    turn.thread_id = message.thread_id;
    turn.system_prompt = std::move(plan.system_prompt);
    turn.limits = plan.limits;
    return turn;
}

// Each read that fails just leaves its part of the result empty, so the caller gets a preview even
// for an unknown thread. No workspace is bound and no default agent is created.
ThreadTurnPreview preview_thread_turn(db::Pool& pool, std::string_view thread_id, const tools::RefusedPlaces& places) {
    ThreadTurnPreview out;
    std::optional<db::Thread> thread;
    std::optional<db::Session> session;
    if (auto t = db::get_thread(pool, thread_id); t && *t) {
        thread = std::move(**t);
        if (auto s = db::get_session(pool, thread->session_id); s && *s) session = std::move(**s);
    }
    // A folder the checks refuse counts as none: its rules and skills are never read.
    const auto checked = [&](std::string_view folder) -> std::optional<tools::WorkspaceRoot> {
        auto root = stored_run_root(folder, places, true);
        if (!root) return std::nullopt;
        return std::move(*root);
    };
    // Records that the session's workspace has a stored folder, even if the check then refuses it.
    // The thread's cwd is therefore not tried in its place, which matches turn_workspace_root,
    // where such a refusal ends the search.
    bool stored = false;
    if (session && session->workspace_id) {
        if (auto root = db::get_workspace_root(pool, *session->workspace_id); root && *root) {
            out.workspace_root = checked(**root);
            stored = true;
        }
    }
    if (!stored && thread && thread->cwd) out.workspace_root = checked(*thread->cwd);

    if (session && session->default_agent_id) {
        // No fallback here: a missing default agent leaves the figures without an agent, and a
        // disabled one is still measured.
        if (auto agent = db::get_agent(pool, *session->default_agent_id); agent && *agent) out.agent = std::move(**agent);
    } else if (auto agents = db::select_agents(pool)) {
        for (auto& agent : *agents) {
            if (agent.enabled) {
                out.agent = std::move(agent);
                break;
            }
        }
    }
    const SkillPlaces skill_places{out.workspace_root, tools::user_skills_dir()};
    out.skills_block = load_skill_prompt_block(pool, skill_places);
    if (out.workspace_root) out.workspace_rules = load_workspace_rules(out.workspace_root->path());
    if (out.agent) {
        // Unlike granted_tools, an empty list is left as it is: a preview does not give the
        // default agent its grants.
        if (auto listed = db::list_agent_tool_grants(pool, out.agent->id)) out.tool_grants = std::move(*listed);
    }
    // The same merge as in plan_message_turn, so the tools that skills allow are counted in the
    // preview as well.
    merge_skill_tools(out.tool_grants, load_skill_allowed_tools(pool, skill_places));
    return out;
}

}  // namespace kestrune::agent
