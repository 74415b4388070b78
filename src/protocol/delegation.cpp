#include "protocol/delegation.hpp"

#include <fmt/format.h>

#include "core/unicode.hpp"

namespace kestrune::protocol {

std::optional<std::string> validate_delegation_envelope(const DelegationEnvelope& envelope) {
    if (envelope.schema_version != kDelegationSchemaVersion) {
        return fmt::format("unsupported delegation schema version {}", envelope.schema_version);
    }
    if (core::unicode::is_blank(envelope.capability)) return std::string(kDelegationCapabilityRequired);
    if (core::unicode::is_blank(envelope.instruction)) return std::string(kDelegationInstructionRequired);
    if (envelope.ancestor_chain.size() > envelope.max_depth) return std::string(kDelegationChainTooDeep);
    return std::nullopt;
}

}  // namespace kestrune::protocol
