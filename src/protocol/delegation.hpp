// The delegation envelope: what a turn hands to another agent through `agent.delegate`, checked
// before the target is resolved. Built in memory only; the task usage and budget records that
// travel with delegated work live in task_usage.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::protocol {

inline constexpr uint32_t kDelegationSchemaVersion = 1;

struct DelegationEnvelope {
    uint32_t schema_version = kDelegationSchemaVersion;
    std::string capability;
    std::string instruction;
    // The agents above the current one, outermost first; empty for a turn the user started.
    std::vector<std::string> ancestor_chain;
    uint32_t max_depth = 0;
    // Limits of the delegated run; the check does not read them.
    std::optional<uint32_t> max_tokens;
    std::optional<uint64_t> timeout_ms;
};

inline constexpr std::string_view kDelegationCapabilityRequired = "delegation capability is required";
inline constexpr std::string_view kDelegationInstructionRequired = "delegation instruction is required";
inline constexpr std::string_view kDelegationChainTooDeep = "delegation ancestor chain exceeds max_depth";

// Checks version, capability, instruction and chain length in that order; the first failure's
// text, or nothing when the envelope may be sent.
std::optional<std::string> validate_delegation_envelope(const DelegationEnvelope& envelope);

}  // namespace kestrune::protocol
