#include "agent/route_decision.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <ranges>

#include "core/json.hpp"

namespace kestrune::agent {

namespace route_decision_detail {

using domain::RouteCapability;

void add_once(std::vector<RouteCapability>& out, RouteCapability capability) {
    if (std::ranges::find(out, capability) == out.end()) out.push_back(capability);
}

// Capabilities of both kinds are compared by the bytes of their dotted names.
bool has_capability_named(const std::vector<domain::Capability>& capabilities, std::string_view name) {
    return std::ranges::any_of(capabilities, [&](domain::Capability c) { return domain::as_str(c) == name; });
}

std::vector<std::string_view> capability_names(const std::vector<domain::Capability>& capabilities) {
    std::vector<std::string_view> out;
    for (auto c : capabilities) out.push_back(domain::as_str(c));
    return out;
}

std::vector<std::string_view> capability_names(const std::vector<RouteCapability>& capabilities) {
    std::vector<std::string_view> out;
    for (auto c : capabilities) out.push_back(domain::route_capability_name(c));
    return out;
}

std::string debug_optional_id(const std::optional<std::string>& id) {
    return id ? "Some(" + *id + ")" : std::string("None");
}

// A "mime_types" or "tags" test: absent or not an array passes; an array passes when one of its
// strings is among `have`.
bool list_test_holds(const nlohmann::json& condition, const char* key, const std::vector<std::string>& have) {
    auto it = condition.find(key);
    if (it == condition.end() || !it->is_array()) return true;
    return std::ranges::any_of(*it, [&](const nlohmann::json& v) {
        return v.is_string() && std::ranges::find(have, v.get_ref<const std::string&>()) != have.end();
    });
}

struct RouteVerdict {
    std::string reason;
    bool matched = false;
    std::optional<EvaluatedCandidate> candidate;
};

RouteVerdict evaluate_route(const db::AgentRoute& route, const RouteContext& context,
                            const std::vector<std::string_view>& missing) {
    if (!route.enabled) return {std::string(kRouteDisabledReason)};
    if (route.source_agent_id && route.source_agent_id != context.source_agent_id) {
        return {fmt::format("source agent mismatch: route expects {}, current is {}",
                            debug_optional_id(route.source_agent_id), debug_optional_id(context.source_agent_id))};
    }
    if (std::ranges::find(missing, std::string_view(route.capability)) == missing.end()) {
        return {fmt::format("capability not missing: route handles '{}', missing: {}", route.capability,
                            debug_name_list(missing))};
    }
    if (route.condition_json && !route_condition_holds(*route.condition_json, context)) {
        return {std::string(kConditionMismatchReason)};
    }
    auto target = std::ranges::find(context.candidates, route.target_agent_id, &RouteCandidate::agent_id);
    if (target == context.candidates.end()) return {std::string(kTargetNotFoundReason)};

    const bool supports = has_capability_named(target->capabilities, route.capability);
    RouteVerdict verdict;
    verdict.candidate = EvaluatedCandidate{target->agent_id,
                                           target->agent_name,
                                           target->agent_role,
                                           target->model_display_name,
                                           supports,
                                           supports ? std::vector<std::string>{}
                                                    : std::vector<std::string>{route.capability},
                                           route.id,
                                           route.priority};
    if (!target->agent_enabled || !target->model_usable) {
        verdict.reason = kTargetDisabledReason;
    } else if (!supports) {
        verdict.reason = fmt::format("target agent model lacks capability '{}'", route.capability);
    } else {
        verdict.reason = kRouteMatchedReason;
        verdict.matched = true;
    }
    return verdict;
}

RouteDecision choose_route_decision(const RouteEvaluation& evaluation, const std::vector<std::string_view>& missing) {
    for (const auto& rule : evaluation.evaluated_rules) {
        if (rule.matched) return DelegateRoute{rule.target_agent_id, rule.capability, rule.route_id};
    }
    if (std::ranges::any_of(evaluation.candidates, [](const auto& c) { return !c.supports_required; })) {
        return AskUser{std::string(kNoModelSupportsText)};
    }
    return AskUser{fmt::format("Missing capabilities {} but no route configured. Please add a route for these "
                               "capabilities.",
                               debug_name_list(missing))};
}

}  // namespace route_decision_detail

using namespace route_decision_detail;

std::vector<RouteCapability> required_capabilities(const std::vector<provider::ModelMessage>& messages) {
    using namespace provider::part;
    std::vector<RouteCapability> out{RouteCapability::TextGenerate};
    for (const auto& message : messages) {
        bool has_tool_call = false;
        for (const auto& part : message.parts) {
            if (std::holds_alternative<ImageUrl>(part) || std::holds_alternative<ImageBase64>(part)) {
                add_once(out, RouteCapability::VisionInput);
            } else if (std::holds_alternative<AudioUrl>(part) || std::holds_alternative<AudioBase64>(part)) {
                add_once(out, RouteCapability::AudioInput);
            } else if (const auto* artifact = std::get_if<ArtifactRef>(&part)) {
                // Only a type with something after the slash counts; the prefixes are byte-exact.
                const auto& type = artifact->mime_type;
                if (type && type->size() >= 6) {
                    if (type->starts_with("image/")) add_once(out, RouteCapability::VisionInput);
                    if (type->starts_with("audio/")) add_once(out, RouteCapability::AudioInput);
                }
            } else if (std::holds_alternative<ToolCall>(part)) {
                has_tool_call = true;
            }
        }
        if (has_tool_call && message.role == provider::MessageRole::Assistant) {
            add_once(out, RouteCapability::ToolCall);
        }
    }
    return out;
}

bool model_lacks_capability(const std::vector<domain::Capability>& model_capabilities, RouteCapability capability) {
    return !has_capability_named(model_capabilities, domain::route_capability_name(capability));
}

bool route_condition_holds(std::string_view condition_json, const RouteContext& context) {
    auto parsed = core::json::parse(condition_json);
    if (!parsed || !parsed->is_object()) return false;
    const nlohmann::json& condition = *parsed;
    if (!list_test_holds(condition, "mime_types", context.mime_types)) return false;
    if (!list_test_holds(condition, "tags", context.tags)) return false;
    auto workspace = condition.find("workspace");
    if (workspace != condition.end() && workspace->is_string()) {
        return context.workspace == workspace->get_ref<const std::string&>();
    }
    return true;
}

RouteEvaluation decide_route(const std::vector<db::AgentRoute>& routes, const RouteContext& context,
                             const std::vector<RouteCapability>& required) {
    RouteEvaluation out;
    out.required_capabilities = required;
    out.diagnostics.push_back(
        "source agent model supports: " + debug_name_list(capability_names(context.source_capabilities)));
    out.diagnostics.push_back("required capabilities: " + debug_name_list(capability_names(required)));

    std::vector<std::string_view> missing;
    for (auto capability : required) {
        if (model_lacks_capability(context.source_capabilities, capability)) {
            missing.push_back(domain::route_capability_name(capability));
        }
    }
    if (missing.empty()) {
        out.diagnostics.emplace_back("source agent has all required capabilities");
        out.decision = HandleDirectly{};
        return out;
    }
    out.diagnostics.push_back("missing capabilities on source agent: " + debug_name_list(missing));

    for (const auto& route : routes) {
        auto verdict = evaluate_route(route, context, missing);
        out.evaluated_rules.push_back(EvaluatedRule{route.id, route.capability, route.target_agent_id, route.priority,
                                                    route.max_attempts, route.timeout_ms, route.fallback_policy,
                                                    verdict.matched, std::move(verdict.reason)});
        if (verdict.candidate) out.candidates.push_back(std::move(*verdict.candidate));
    }
    out.decision = choose_route_decision(out, missing);
    out.diagnostics.push_back("decision: " + core::json::dump(route_decision_json(out.decision)));
    return out;
}

std::string debug_name_list(const std::vector<std::string_view>& names) {
    std::string out = "[";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        out += core::json::debug_quote(names[i]);
    }
    out += "]";
    return out;
}

nlohmann::ordered_json route_decision_json(const RouteDecision& decision) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    std::visit(
        [&](const auto& d) {
            using T = std::decay_t<decltype(d)>;
            if constexpr (std::is_same_v<T, HandleDirectly>) {
                out["kind"] = "handle_directly";
            } else if constexpr (std::is_same_v<T, DelegateRoute>) {
                out["kind"] = "delegate";
                out["target_agent_id"] = d.target_agent_id;
                out["capability"] = d.capability;
                out["route_id"] = d.route_id;
            } else {
                out["kind"] = "ask_user";
                out["message"] = d.message;
            }
        },
        decision);
    return out;
}

}  // namespace kestrune::agent
