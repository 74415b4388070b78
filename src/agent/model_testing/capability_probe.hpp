// Capability probes: a configured model asked one small fixed question that only a model with a
// given capability answers as expected (plain text, a streamed answer, a tool call, a JSON object,
// a description of an attached image or audio clip). Every probe leaves a `provider_test_runs`
// row; a passed one makes the capability "supported" with the source "probe". A failed probe never
// marks a capability unsupported.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.hpp"
#include "core/result.hpp"
#include "domain/provider.hpp"
#include "provider/provider_client.hpp"

namespace kestrune::db {
class Pool;
struct ModelCapability;
}  // namespace kestrune::db

namespace kestrune::agent {

// The largest sample a probe sends (before Base64), 2 MiB.
inline constexpr uint64_t kProbeSampleLimitBytes = 2097152;
inline constexpr uint32_t kProbeMaxOutputTokens = 64;
inline constexpr std::string_view kProbeToolName = "kestrune_probe";

struct ProbeProfile {
    domain::ProbeKind kind;
    domain::Capability capability;  // what a pass proves
    bool requires_media;
    uint64_t max_sample_bytes;
    bool streams;  // asked through the stream operation, else through complete
    std::string_view prompt;
};

// The six profiles in their fixed order (text, streaming, tool_call, json_schema, vision, audio).
const std::array<ProbeProfile, 6>& probe_profiles();
const ProbeProfile& probe_profile(domain::ProbeKind kind);

// How one probe ended: passed with the answer, its token counts and its whole milliseconds, or
// failed with one error text (not yet redacted).
struct ProbeOutcome {
    bool passed = false;
    std::string answer;
    std::optional<uint32_t> input_tokens;
    std::optional<uint32_t> output_tokens;
    int64_t elapsed_ms = 0;
    std::string error;
};

// The verdict on an answer: nothing when it passes, else the failure text. "json_schema" wants
// an object whose "ok" is true (leading ```json and ``` fences and trailing ``` fences are cut
// off); "tool_call" is decided by the stream alone; the others want a non-blank answer.
std::optional<std::string> judge_probe_answer(domain::ProbeKind kind, std::string_view answer);

// One probe call with `request` through `client`, streamed or completed as the profile says,
// each wait bounded by `limit`: opening the stream, reading it (one further deadline from the
// moment it opened) or the whole completion. The call runs on a child of `cancel`; a call that
// reaches its limit is stopped and waited for, so no transfer outlives this function. Then the
// answer is judged.
ProbeOutcome run_probe(const provider::ProviderClientPtr& client, const provider::ChatRequest& request,
                       const std::string& api_key, domain::ProbeKind kind, std::chrono::milliseconds limit,
                       const core::CancellationToken& cancel);

struct CapabilityProbeInput {
    std::string model_id;
    std::optional<std::string> artifact_id;
    std::optional<std::string> profile;
};

// Probes the model: the one profile named, else "text", else "text" then "vision" or "audio" by
// the artifact's media type; the artifact (at most kProbeSampleLimitBytes) is sent only by the
// media profiles. All probes share one client built from the provider row; enabled flags, rate
// limits, breakers and model health play no part. Preparation failures end the call before
// anything is written; rows and verdicts of earlier probes stay when a later step fails. Gives
// the model's capability verdicts when a probe passed, else fails with "model probe failed: "
// and the "profile: error" texts joined by "; ".
core::Result<std::vector<db::ModelCapability>> probe_model_capabilities(db::Pool& pool,
                                                                        const std::filesystem::path& artifact_dir,
                                                                        const CapabilityProbeInput& input,
                                                                        const core::CancellationToken& cancel);

}  // namespace kestrune::agent
