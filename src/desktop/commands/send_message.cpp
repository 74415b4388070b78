#include "desktop/commands/send_message.hpp"

#include "desktop/commands/workspace.hpp"

#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <memory>
#include <tuple>
#include <utility>

#include "agent/agent_provider.hpp"
#include "agent/artifact_parts.hpp"
#include "agent/route_candidates.hpp"
#include "agent/subagent.hpp"
#include "agent/tool_calls.hpp"
#include "agent/workspace_rules.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/record_impl.hpp"
#include "core/unicode.hpp"
#include "core/uuid.hpp"
#include "db/pool.hpp"
#include "db/repository/capability.hpp"
#include "db/repository/collaboration.hpp"
#include "db/repository/provider.hpp"
#include "db/repository/session.hpp"
#include "desktop/default_agent.hpp"
#include "desktop/dispatcher.hpp"
#include "desktop/error_text.hpp"
#include "desktop/record_args.hpp"
#include "desktop/session_events.hpp"
#include "desktop/state.hpp"
#include "security/artifact_file.hpp"
#include "security/credential.hpp"
#include "tools/file_claims.hpp"
#include "tools/tool.hpp"

namespace kestrune::desktop {

KESTRUNE_RECORD_FIELDS(SendMessageInput, session_id, thread_id, content, model_id, workspace_path,
                       (parts, "parts", core::json::kDefault), collaboration_pool_id)

namespace send_message_impl {

constexpr std::string_view kTarget = "kestrune_desktop_lib::commands";

using Reply = core::Result<nlohmann::json>;

core::Error text_error(std::string text) {
    return core::Error(std::move(text));
}

// The user's profile folder: $HOME, else the password database's entry; none when neither says.
std::optional<std::string> profile_folder() {
    if (const char* home = std::getenv("HOME"); home && *home) return std::string(home);
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        *found->pw_dir) {
        return std::string(found->pw_dir);
    }
    return std::nullopt;
}

// Binds the session to the workspace of `folder` (an existing workspace of the same folder, or a
// new one) in one transaction; gives the bound id, or none when another writer bound it first.
core::Result<std::optional<std::string>> bind_session_workspace(db::Pool& pool, const std::string& session_id,
                                                                const BindingFolder& binding) {
    const std::string normalized = security::normalize_path_text(binding.folder);
    if (normalized.empty()) return core::fail(std::string(kWorkspaceRootEmptyText));
    std::optional<std::string> hint;
    if (binding.from_fallback) hint = std::string(kHomeWorkspaceName);

    auto bound = pool.write([&](db::Conn& conn) -> core::Result<std::optional<std::string>> {
        const int64_t now = core::now_ms();
        using WorkspaceRow = std::tuple<std::string, std::string, std::string>;
        auto rows = TRY(conn.query_all(
            "SELECT id, root_path, name FROM workspaces", {}, [](const db::Row& row) -> core::Result<WorkspaceRow> {
                return WorkspaceRow{TRY(row.text("id")), TRY(row.text("root_path")), TRY(row.text("name"))};
            }));
        std::optional<std::string> workspace_id;
        std::string matched_name;
        for (const auto& [id, root, name] : rows) {
            // Linux folders differ by letter case, so the key is the normalized text itself.
            if (security::normalize_path_text(root) != normalized) continue;
            workspace_id = TRY(core::parse_uuid(id));
            matched_name = name;
            break;
        }
        if (!workspace_id) {
            workspace_id = core::new_uuid_v7();
            const std::string name = hint ? *hint : security::path_display_name(std::filesystem::path(normalized));
            TRY(
                conn.execute("INSERT INTO workspaces (id, name, root_path, trust_level, is_default, created_at_ms, "
                             "updated_at_ms)\n                       VALUES (?, ?, ?, 'untrusted', 0, ?, ?)",
                             {*workspace_id, name, normalized, now, now}));
        } else if (hint && *hint != matched_name) {
            TRY(conn.execute("UPDATE workspaces SET name = ?, updated_at_ms = ? WHERE id = ?",
                             {*hint, now, *workspace_id}));
        }
        const int64_t changed = TRY(conn.execute(
            "UPDATE sessions SET workspace_id = ?, updated_at_ms = ? WHERE id = ? AND workspace_id IS NULL AND "
            "is_deleted = 0",
            {*workspace_id, now, session_id}));
        if (changed == 0) return std::optional<std::string>{};
        return workspace_id;
    });
    if (!bound) return core::fail(store_error(std::move(bound).error()));
    return std::move(*bound);
}

// The "default_model_id" setting; an empty value is none, a malformed one an error.
core::Result<std::optional<std::string>> default_model_setting(db::Pool& pool) {
    auto id = db::get_default_model_id(pool);
    if (!id) return core::fail(store_error(std::move(id).error()));
    return std::move(*id);
}

core::Result<std::optional<db::Model>> first_enabled_model(db::Pool& pool) {
    auto models = db::select_models(pool, std::nullopt);
    if (!models) return core::fail(store_error(std::move(models).error()));
    for (auto& model : *models) {
        if (model.enabled) return std::optional<db::Model>(std::move(model));
    }
    return std::optional<db::Model>{};
}

core::Result<std::optional<db::Model>> read_model(db::Pool& pool, std::string_view id) {
    auto model = db::get_model(pool, id);
    if (!model) return core::fail(store_error(std::move(model).error()));
    return std::move(*model);
}

// Everything the first half resolves for the turn.
struct Resolved {
    std::string session_id;
    std::string thread_id;
    db::Session session;
    db::Thread thread;
    db::Agent agent;
    db::Model model;
    db::Provider provider;
    std::string api_key;
    provider::ProviderClientPtr client;
};

bool session_is_busy(AppState& state, const std::string& session_id) {
    return state.running_turns.with([&](auto& turns) { return turns.contains(session_id); });
}

core::Result<db::Agent> resolve_agent(db::Pool& pool, const db::Session& session,
                                      const std::optional<db::Model>& requested) {
    std::optional<db::Agent> agent;
    if (session.default_agent_id) {
        auto found = db::get_agent(pool, *session.default_agent_id);
        if (!found) return core::fail(store_error(std::move(found).error()));
        agent = std::move(*found);
    } else {
        auto agents = db::select_agents(pool);
        if (!agents) return core::fail(store_error(std::move(agents).error()));
        for (auto& a : *agents) {
            if (a.enabled) {
                agent = std::move(a);
                break;
            }
        }
    }
    if (agent) {
        if (!agent->enabled) return core::fail(std::string(kSelectedAgentDisabledText));
        if (!agent->default_model_id && requested) {
            agent->default_model_id = requested->id;
            if (auto written = db::update_agent_row(pool, *agent); !written) {
                return core::fail(store_error(std::move(written).error()));
            }
        }
        return std::move(*agent);
    }
    // No usable agent: a seed model for the agent that ensure_default_agent picks or creates.
    std::optional<std::string> seed;
    if (requested) seed = requested->id;
    if (!seed) seed = TRY(default_model_setting(pool));
    if (!seed) {
        auto first = TRY(first_enabled_model(pool));
        if (first) seed = first->id;
    }
    if (!seed) return core::fail(std::string(kNoModelAvailableText));
    return ensure_default_agent(pool, *seed);
}

core::Result<db::Model> resolve_model(db::Pool& pool, const db::Agent& agent, std::optional<db::Model> requested) {
    std::optional<db::Model> model = std::move(requested);
    if (!model) {
        std::optional<std::string> candidate = agent.default_model_id;
        if (!candidate) candidate = TRY(default_model_setting(pool));
        if (candidate) {
            model = TRY(read_model(pool, *candidate));
            if (!model) return core::fail(std::string(kNoModelAvailableText));
        } else {
            model = TRY(first_enabled_model(pool));
        }
    }
    if (!model) return core::fail(std::string(kNoModelAvailableText));
    if (!model->enabled) return core::fail(std::string(kSelectedModelDisabledText));
    return std::move(*model);
}

core::Result<Resolved> resolve(AppState& state, const SendMessageInput& input) {
    Resolved r;
    r.session_id = TRY(parse_id(input.session_id));
    r.thread_id = TRY(parse_id(input.thread_id));
    if (session_is_busy(state, r.session_id)) return core::fail(std::string(kSessionBusyText));

    db::Pool& pool = *state.pool;
    auto session = db::get_session(pool, r.session_id);
    if (!session) return core::fail(store_error(std::move(session).error()));
    if (!*session) return core::fail("session not found");
    r.session = std::move(**session);

    auto thread = db::get_thread(pool, r.thread_id);
    if (!thread) return core::fail(store_error(std::move(thread).error()));
    if (!*thread) return core::fail(std::string(kThreadNotFoundText));
    r.thread = std::move(**thread);
    if (r.thread.session_id != r.session.id) return core::fail(std::string(kThreadNotInSessionText));

    if (!r.session.workspace_id) {
        const std::string fallback = state.user_config_copy().defaults.workspace_fallback;
        if (auto binding = resolve_binding_folder(input.workspace_path, fallback)) {
            r.session.workspace_id = TRY(bind_session_workspace(pool, r.session.id, *binding));
        }
    }

    std::optional<db::Model> requested;
    if (input.model_id) {
        const std::string model_id = TRY(parse_id(*input.model_id));
        requested = TRY(read_model(pool, model_id));
        if (!requested) return core::fail(std::string(kSelectedModelNotFoundText));
    }

    r.agent = TRY(resolve_agent(pool, r.session, requested));
    r.model = TRY(resolve_model(pool, r.agent, std::move(requested)));

    auto prov = db::get_provider(pool, r.model.provider_id);
    if (!prov) return core::fail(store_error(std::move(prov).error()));
    if (!*prov) return core::fail(std::string(kProviderNotFoundText));
    r.provider = std::move(**prov);
    if (!r.provider.enabled) return core::fail(std::string(kSelectedProviderDisabledText));
    if (!r.provider.credential_id) return core::fail(std::string(kNoCredentialText));

    auto credential = db::get_provider_credential(pool, *r.provider.credential_id);
    if (!credential) return core::fail(store_error(std::move(credential).error()));
    if (!*credential) return core::fail(std::string(kCredentialNotFoundText));
    auto secret = security::load_credential((*credential)->keychain_service, (*credential)->keychain_account);
    if (!secret) return core::fail(store_error(std::move(secret).error()));
    if (!*secret) return core::fail(std::string(agent::kApiKeyMissingText));
    r.api_key = std::move(**secret);
    r.client = agent::provider_client_for(r.provider);
    return r;
}

// The agent's grants; an agent named "Default" without any is given the default set first.
core::Result<std::vector<std::string>> granted_tools(db::Pool& pool, const db::Agent& agent) {
    auto grants = db::list_agent_tool_grants(pool, agent.id);
    std::vector<std::string> out = grants ? std::move(*grants) : std::vector<std::string>{};
    if (out.empty() && agent.name == kDefaultAgentName) {
        const bool granted = TRY(grant_default_agent_tools(pool, agent.id));
        if (granted) {
            auto again = db::list_agent_tool_grants(pool, agent.id);
            if (!again) return core::fail(store_error(std::move(again).error()));
            out = std::move(*again);
        }
    }
    return out;
}

// The collaboration pool's share of the run settings; the pool never fails the message.
void apply_collaboration_pool(db::Pool& pool, const std::optional<std::string>& requested,
                              agent::TurnSettings& settings) {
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
    settings.pool_id = *id;
    auto policy = db::get_collaboration_policy(pool, *id);
    if (!policy) {
        core::log::warn(kTarget, "failed to load collaboration pool policy", {{"error", policy.error().full_text()}});
        return;
    }
    if (*policy) {
        settings.pool_max_parallelism = std::max<uint32_t>((*policy)->max_parallel_tasks, 1);
        settings.pool_requests_per_second = (*policy)->requests_per_second;
    }
}

core::Result<std::optional<std::filesystem::path>> workspace_root_of(db::Pool& pool, const Resolved& r,
                                                                     const SendMessageInput& input) {
    if (r.session.workspace_id) {
        auto root = pool.with([&](db::Conn& conn) {
            return conn.query_text("SELECT root_path FROM workspaces WHERE id = ?", {*r.session.workspace_id});
        });
        if (!root) return core::fail(db_error_text(std::move(root).error()));
        if (*root) return std::optional<std::filesystem::path>(**root);
    }
    if (input.workspace_path) return std::optional<std::filesystem::path>(*input.workspace_path);
    if (r.thread.cwd) return std::optional<std::filesystem::path>(*r.thread.cwd);
    return std::optional<std::filesystem::path>{};
}

std::shared_ptr<agent::ToolCallEngine> shared_tool_engine(AppState& state, const SendMessageOptions& options) {
    return state.tool_engine.with([&](std::shared_ptr<agent::ToolCallEngine>& engine) {
        if (!engine) {
            engine = std::make_shared<agent::ToolCallEngine>();
            engine->file_claims = std::make_shared<tools::FileClaims>();
            engine->approval_wait = options.approval_wait;
            engine->delegate = agent::make_delegate_handler(agent::make_store_delegation_resolver(state.pool));
        }
        return engine;
    });
}

Reply send_body(CommandContext& ctx, const Args& args, const SendMessageOptions& options) {
    const auto& input = args.record<SendMessageInput>("input");
    AppState& state = ctx.state;
    auto resolved = resolve(state, input);
    if (!resolved) return std::unexpected(std::move(resolved).error());
    Resolved& r = *resolved;
    db::Pool& pool = *state.pool;

    auto registry = std::make_shared<tools::ToolRegistry>(tools::builtin_tool_registry());
    auto grants = granted_tools(pool, r.agent);
    if (!grants) return std::unexpected(std::move(grants).error());

    agent::TurnSettings settings =
        agent::run_settings_for(r.agent, r.model, r.provider, db::effective_reasoning_effort(pool, r.model));
    apply_collaboration_pool(pool, input.collaboration_pool_id, settings);

    auto root = workspace_root_of(pool, r, input);
    if (!root) return std::unexpected(std::move(root).error());
    const std::string rules = *root ? agent::load_workspace_rules(**root) : std::string();

    agent::AgentRuntime runtime;
    runtime.settings = settings;
    runtime.workspace_root = *root;
    runtime.pool = state.pool;
    runtime.audit_pool = state.pool;
    runtime.tools = registry;
    runtime.sink = make_send_session_sink(ctx.events);
    runtime.concurrency = state.concurrency;
    runtime.artifacts.artifacts = agent::ArtifactRepository{state.pool, state.paths.artifacts_dir};
    runtime.tool_runner = agent::make_tool_call_runner(shared_tool_engine(state, options));

    agent::TurnRequest request;
    request.settings = std::move(settings);
    request.user_text = input.content;
    if (!input.parts.empty()) request.user_parts = input.parts;
    request.provider_client = r.client;
    request.api_key = r.api_key;
    request.model_key = r.model.model_key;
    request.tool_grants = std::move(*grants);
    // A child of the call's token, so an application exit stops the turn too.
    request.cancel_token = ctx.cancel.child();
    request.session_id = r.session_id;
    request.thread_id = r.thread_id;
    request.system_prompt = send_system_prompt(r.agent.system_prompt, std::string_view(), rules);

    const bool registered = state.running_turns.with([&](auto& turns) {
        if (turns.contains(r.session_id)) return false;
        turns.emplace(r.session_id, request.cancel_token);
        return true;
    });
    if (!registered) return core::fail(std::string(kSessionBusyText));
    // From here on the entry goes on every exit.
    struct Unregister {
        AppState& state;
        std::string session_id;
        ~Unregister() {
            state.running_turns.with([&](auto& turns) { turns.erase(session_id); });
        }
    } unregister{state, r.session_id};

    request.limits = turn_limits_for(r.agent.max_turns, r.agent.token_budget, options.timeout_ms);

    // What the routing of a message with media reads; plain messages only require that it loads.
    auto candidates = agent::load_route_candidates(pool);
    if (!candidates) return core::fail(store_error(std::move(candidates).error()));

    auto outcome = agent::run_turn_with_timeout(runtime, request);
    if (!outcome) return core::fail(store_error(std::move(outcome).error()));
    return nlohmann::json(nullptr);
}

}  // namespace send_message_impl

agent::TurnLimits turn_limits_for(int64_t max_turns, std::optional<uint64_t> token_budget, uint64_t timeout_ms) {
    agent::TurnLimits limits;
    if (max_turns <= 0) {
        limits.max_rounds = max_turns == 0 ? 1 : 50;
    } else {
        limits.max_rounds = static_cast<uint32_t>(std::min<int64_t>(max_turns, 50));
    }
    if (max_turns < 0) {
        limits.max_tool_calls = 100;
    } else {
        limits.max_tool_calls = static_cast<uint32_t>(std::clamp<int64_t>(2 * max_turns, 1, 100));
    }
    limits.token_budget = token_budget.value_or(kDefaultTurnTokenBudget);
    limits.timeout_ms = timeout_ms;
    return limits;
}

std::optional<BindingFolder> resolve_binding_folder(const std::optional<std::string>& requested,
                                                    std::string_view fallback) {
    if (requested) {
        auto trimmed = core::unicode::trim_unicode(*requested);
        if (!trimmed.empty()) return BindingFolder{std::string(trimmed), false};
    }
    if (fallback == "none") return std::nullopt;
    auto home = send_message_impl::profile_folder();
    if (!home) return std::nullopt;
    return BindingFolder{std::move(*home), true};
}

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
    out += kWorkspaceConductBlock;
    auto extra_trimmed = core::unicode::trim_unicode(extra);
    if (!extra_trimmed.empty()) {
        out += "\n\n";
        out += extra_trimmed;
    }
    return out;
}

void register_send_message(Dispatcher& dispatcher, SendMessageOptions options) {
    register_command(dispatcher, CommandSpec{"send_message",
                                             RunKind::task,
                                             true,
                                             {record_arg<SendMessageInput>("input", "SendMessageInput")},
                                             [options](CommandContext& ctx, const Args& args) {
                                                 return send_message_impl::send_body(ctx, args, options);
                                             }});
}

}  // namespace kestrune::desktop
