// The shared vocabulary of providers, models, agents and collaboration: enumerations with one
// exact lower-case text form per value (what the store's columns hold and the interface sends),
// and the brand inference of a provider.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/enum_text.hpp"

namespace kestrune::domain {

// Each enumeration declares its texts once (core/enum_text.hpp): as_str, the list of its values
// and a parser that is exact, byte for byte one of the text forms (no trimming, no case folding,
// no aliases). Unknown texts give no value; callers fail with their own "invalid <field>" text.

enum class ProviderProtocol { OpenAi, Anthropic };
KESTRUNE_ENUM_TEXTS(ProviderProtocol, kProviderProtocols, parse_provider_protocol, "openai", "anthropic")

enum class EndpointMode { Responses, ChatCompletions, Messages, Custom };
KESTRUNE_ENUM_TEXTS(EndpointMode, kEndpointModes, parse_endpoint_mode, "responses", "chat_completions", "messages",
                    "custom")

// What a model can do, with dotted names.
enum class Capability {
    TextGenerate,
    VisionInput,
    VisionDescribe,
    VisionOcr,
    VisionDetect,
    VisionLayout,
    AudioInput,
    AudioAsr,
    AudioEvent,
    VideoTimeline,
    ToolCall,
    JsonSchema,
    ReasoningEffort,
    PromptCache,
    Streaming,
    Embedding,
};
KESTRUNE_ENUM_TEXTS(Capability, kCapabilities, parse_capability, "text.generate", "vision.input", "vision.describe",
                    "vision.ocr", "vision.detect", "vision.layout", "audio.input", "audio.asr", "audio.event",
                    "video.timeline", "tool.call", "json.schema", "reasoning.effort", "prompt.cache", "streaming",
                    "embedding")

// The capability a route or a delegation names: the first twelve capabilities ("text.generate"
// to "json.schema"); reasoning effort, prompt cache, streaming and embedding are model
// properties only and never route targets.
enum class RouteCapability {
    TextGenerate,
    VisionInput,
    VisionDescribe,
    VisionOcr,
    VisionDetect,
    VisionLayout,
    AudioInput,
    AudioAsr,
    AudioEvent,
    VideoTimeline,
    ToolCall,
    JsonSchema,
};
inline constexpr std::array kRouteCapabilities{
    RouteCapability::TextGenerate,  RouteCapability::VisionInput,  RouteCapability::VisionDescribe,
    RouteCapability::VisionOcr,     RouteCapability::VisionDetect, RouteCapability::VisionLayout,
    RouteCapability::AudioInput,    RouteCapability::AudioAsr,     RouteCapability::AudioEvent,
    RouteCapability::VideoTimeline, RouteCapability::ToolCall,     RouteCapability::JsonSchema,
};
// Route capabilities are the first twelve capabilities, with the same names.
inline Capability as_capability(RouteCapability v) {
    return static_cast<Capability>(v);
}
inline std::string_view route_capability_name(RouteCapability v) {
    return as_str(as_capability(v));
}
inline std::string_view as_str(RouteCapability v) {
    return route_capability_name(v);
}

enum class SupportLevel { Supported, Unsupported, Unknown };
KESTRUNE_ENUM_TEXTS(SupportLevel, kSupportLevels, parse_support_level, "supported", "unsupported", "unknown")

enum class CapabilitySource { UserDeclared, Preset, Probe, RuntimeObserved };
KESTRUNE_ENUM_TEXTS(CapabilitySource, kCapabilitySources, parse_capability_source, "user_declared", "preset", "probe",
                    "runtime_observed")

// The kinds of capability probe; compound names use an underscore ("tool_call"), unlike the
// dotted capability names.
enum class ProbeKind { Text, Streaming, ToolCall, JsonSchema, Vision, Audio };
KESTRUNE_ENUM_TEXTS(ProbeKind, kProbeKinds, parse_probe_kind, "text", "streaming", "tool_call", "json_schema", "vision",
                    "audio")

enum class AgentRole { Orchestrator, Coder, Vision, Reviewer, Researcher, Planner, Custom };
KESTRUNE_ENUM_TEXTS(AgentRole, kAgentRoles, parse_agent_role, "orchestrator", "coder", "vision", "reviewer",
                    "researcher", "planner", "custom")

enum class FallbackPolicy { Fail, NextRoute, AskUser };
KESTRUNE_ENUM_TEXTS(FallbackPolicy, kFallbackPolicies, parse_fallback_policy, "fail", "next_route", "ask_user")

enum class CollaborationMode { Single, Parallel, Pipeline, Debate };
KESTRUNE_ENUM_TEXTS(CollaborationMode, kCollaborationModes, parse_collaboration_mode, "single", "parallel", "pipeline",
                    "debate")

enum class DecisionScope { Once, Turn, Session, Workspace };
KESTRUNE_ENUM_TEXTS(DecisionScope, kDecisionScopes, parse_decision_scope, "once", "turn", "session", "workspace")

// Brand inference.

// Splits at every character that is not an ASCII letter or digit (non-ASCII letters separate
// too), drops empty pieces and lower-cases ASCII letters: "Qwen2.5-72B" -> qwen2, 5, 72b.
std::vector<std::string> split_brand_tokens(std::string_view text);
// The brands (in table order, each once) with a keyword equal to a token, or a prefix of a token
// whose rest is only ASCII digits ("claude3" matches claude, "claudex" does not).
std::vector<std::string_view> match_brand_keywords(const std::vector<std::string>& tokens);
// The host of a base URL as the inference compares it ("" when there is none).
std::string brand_host(std::string_view base_url);
// The brands with a domain that the host equals or ends with after a ".".
std::vector<std::string_view> match_brand_domains(std::string_view host);

// Guesses a provider's brand: by the keywords of its name, else by the domain of its base URL,
// else by the keywords of the further texts (its model keys) together; the first stage that
// names exactly one brand decides. Never "generic".
std::optional<std::string> infer_provider_brand(std::string_view provider_name, std::string_view base_url,
                                                const std::vector<std::string>& further_texts);

}  // namespace kestrune::domain
