// The shared vocabulary of providers, models, agents and collaboration: enumerations with one
// exact lower-case text form per value (what the store's columns hold and the interface sends),
// the clock of every _ms time column, and the brand inference of a provider.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::domain {

// Parsing is exact: byte for byte one of the text forms (no trimming, no case folding, no
// aliases). Unknown texts give no value; callers fail with their own "invalid <field>" text.

enum class ProviderProtocol { OpenAi, Anthropic };
inline constexpr std::array kProviderProtocols{ProviderProtocol::OpenAi, ProviderProtocol::Anthropic};
std::string_view as_str(ProviderProtocol v);
std::optional<ProviderProtocol> parse_provider_protocol(std::string_view text);

enum class EndpointMode { Responses, ChatCompletions, Messages, Custom };
inline constexpr std::array kEndpointModes{EndpointMode::Responses, EndpointMode::ChatCompletions,
                                           EndpointMode::Messages, EndpointMode::Custom};
std::string_view as_str(EndpointMode v);
std::optional<EndpointMode> parse_endpoint_mode(std::string_view text);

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
inline constexpr std::array kCapabilities{
    Capability::TextGenerate,    Capability::VisionInput,   Capability::VisionDescribe, Capability::VisionOcr,
    Capability::VisionDetect,    Capability::VisionLayout,  Capability::AudioInput,     Capability::AudioAsr,
    Capability::AudioEvent,      Capability::VideoTimeline, Capability::ToolCall,       Capability::JsonSchema,
    Capability::ReasoningEffort, Capability::PromptCache,   Capability::Streaming,      Capability::Embedding,
};
std::string_view capability_as_str(Capability v);
inline std::string_view as_str(Capability v) {
    return capability_as_str(v);
}
std::optional<Capability> parse_capability(std::string_view text);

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
std::string_view route_capability_name(RouteCapability v);
inline std::string_view as_str(RouteCapability v) {
    return route_capability_name(v);
}

enum class SupportLevel { Supported, Unsupported, Unknown };
inline constexpr std::array kSupportLevels{SupportLevel::Supported, SupportLevel::Unsupported, SupportLevel::Unknown};
std::string_view as_str(SupportLevel v);
std::optional<SupportLevel> parse_support_level(std::string_view text);

enum class CapabilitySource { UserDeclared, Preset, Probe, RuntimeObserved };
inline constexpr std::array kCapabilitySources{CapabilitySource::UserDeclared, CapabilitySource::Preset,
                                               CapabilitySource::Probe, CapabilitySource::RuntimeObserved};
std::string_view as_str(CapabilitySource v);
std::optional<CapabilitySource> parse_capability_source(std::string_view text);

// The kinds of capability probe; compound names use an underscore ("tool_call"), unlike the
// dotted capability names.
enum class ProbeKind { Text, Streaming, ToolCall, JsonSchema, Vision, Audio };
inline constexpr std::array kProbeKinds{ProbeKind::Text,       ProbeKind::Streaming, ProbeKind::ToolCall,
                                        ProbeKind::JsonSchema, ProbeKind::Vision,    ProbeKind::Audio};
std::string_view as_str(ProbeKind v);
std::optional<ProbeKind> parse_probe_kind(std::string_view text);

enum class AgentRole { Orchestrator, Coder, Vision, Reviewer, Researcher, Planner, Custom };
inline constexpr std::array kAgentRoles{AgentRole::Orchestrator, AgentRole::Coder,      AgentRole::Vision,
                                        AgentRole::Reviewer,     AgentRole::Researcher, AgentRole::Planner,
                                        AgentRole::Custom};
std::string_view as_str(AgentRole v);
std::optional<AgentRole> parse_agent_role(std::string_view text);

enum class FallbackPolicy { Fail, NextRoute, AskUser };
inline constexpr std::array kFallbackPolicies{FallbackPolicy::Fail, FallbackPolicy::NextRoute, FallbackPolicy::AskUser};
std::string_view as_str(FallbackPolicy v);
std::optional<FallbackPolicy> parse_fallback_policy(std::string_view text);

enum class CollaborationMode { Single, Parallel, Pipeline, Debate };
inline constexpr std::array kCollaborationModes{CollaborationMode::Single, CollaborationMode::Parallel,
                                                CollaborationMode::Pipeline, CollaborationMode::Debate};
std::string_view as_str(CollaborationMode v);
std::optional<CollaborationMode> parse_collaboration_mode(std::string_view text);

enum class DecisionScope { Once, Turn, Session, Workspace };
inline constexpr std::array kDecisionScopes{DecisionScope::Once, DecisionScope::Turn, DecisionScope::Session,
                                            DecisionScope::Workspace};
std::string_view as_str(DecisionScope v);
std::optional<DecisionScope> parse_decision_scope(std::string_view text);

// The current UTC wall-clock time in whole milliseconds since the Unix epoch (the
// sub-millisecond part dropped): the clock of every column and field ending in _ms.
int64_t now_ms();
// The same for a given instant.
int64_t unix_ms(std::chrono::system_clock::time_point at);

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
