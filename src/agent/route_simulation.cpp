/*
 * Gathers the facts for a route decision, has decide_route weigh them, and turns the outcome into
 * JSON. simulate_route reads routes, candidates and source capabilities through the pool, derives
 * MIME types and required capabilities from the same messages, and stops at the first read that
 * fails. route_evaluation_json works on the finished evaluation alone and needs no pool, so it can
 * run at any time afterwards.
 */
#include "agent/route_simulation.hpp"

#include <nlohmann/json.hpp>

#include "agent/media_parts.hpp"
#include "agent/route_candidates.hpp"
#include "core/json.hpp"
#include "db/repository/agent.hpp"
#include "db/repository/capability.hpp"

namespace kestrune::agent {

namespace route_simulation_detail {

using json = nlohmann::json;

// Turns an absent value into an explicit null, so the key stays in the object and a reader can
// tell "no value" from a missing field: an empty timeout_ms gives "timeout_ms": null.
template <class T>
json nullable_json_of(const std::optional<T>& value) {
    return value ? json(*value) : json(nullptr);
}

json rule_json(const EvaluatedRule& rule) {
    // The braces become a JSON object only because every element is a pair that starts with a
    // string; an element of another shape would turn the whole list into an array.
    return {{"route_id", rule.route_id},
            {"capability", rule.capability},
            {"target_agent_id", rule.target_agent_id},
            {"priority", rule.priority},
            {"max_attempts", rule.max_attempts},
            {"timeout_ms", nullable_json_of(rule.timeout_ms)},
            {"fallback_policy", domain::as_str(rule.fallback_policy)},
            {"matched", rule.matched},
            {"reason", rule.reason}};
}

json candidate_json(const EvaluatedCandidate& candidate) {
    return {{"agent_id", candidate.agent_id},
            {"agent_name", candidate.agent_name},
            {"agent_role", domain::as_str(candidate.agent_role)},
            {"model_display_name", nullable_json_of(candidate.model_display_name)},
            {"supports_required", candidate.supports_required},
            {"missing_capabilities", candidate.missing_capabilities},
            {"route_id", nullable_json_of(candidate.route_id)},
            {"priority", nullable_json_of(candidate.priority)}};
}

core::Result<std::vector<domain::Capability>> source_capabilities(db::Pool& pool,
                                                                  const std::optional<std::string>& agent_id) {
    if (!agent_id) return std::vector<domain::Capability>{};
    auto agent = TRY(db::get_agent(pool, *agent_id));
    // An empty list is a normal answer here, while a failed read has already returned through TRY
    // above. The check also guards both dereferences below.
    if (!agent || !agent->default_model_id) return std::vector<domain::Capability>{};
    return supported_model_capabilities(pool, *agent->default_model_id);
}

}  // namespace route_simulation_detail

using namespace route_simulation_detail;

core::Result<RouteEvaluation> simulate_route(db::Pool& pool, const std::optional<std::string>& source_agent_id,
                                             const std::vector<provider::ModelMessage>& messages) {
    auto routes = TRY(db::list_agent_routes(pool, source_agent_id));
    RouteContext context;
    context.candidates = TRY(load_route_candidates(pool));
    context.source_capabilities = TRY(source_capabilities(pool, source_agent_id));
    context.mime_types = media_mime_types(messages);
    context.source_agent_id = source_agent_id;
    return decide_route(routes, context, required_capabilities(messages));
}

json route_evaluation_json(const RouteEvaluation& evaluation) {
    // Started as an array because a default json is null: with no required capabilities the reply
    // then holds [] and not null. The two lists below do the same.
    json required = json::array();
    for (auto capability : evaluation.required_capabilities) {
        required.push_back(db::capability_json_name(domain::as_capability(capability)));
    }
    json rules = json::array();
    for (const auto& rule : evaluation.evaluated_rules) rules.push_back(rule_json(rule));
    json candidates = json::array();
    for (const auto& candidate : evaluation.candidates) candidates.push_back(candidate_json(candidate));
    return {{"required_capabilities", std::move(required)},
            {"decision", core::json::to_plain_value(route_decision_json(evaluation.decision))},
            {"evaluated_rules", std::move(rules)},
            {"candidates", std::move(candidates)},
            {"diagnostics", evaluation.diagnostics}};
}

}  // namespace kestrune::agent
