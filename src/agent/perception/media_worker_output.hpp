// The answer of a media worker (a specialist agent that looked at images or audio for another
// agent) turned into evidence items. The answer comes from a model and is untrusted: it may be
// fenced, wrapped in prose, malformed, oversized or hostile, so reading it never fails: either
// every element checks out, or one fallback item keeps the raw answer and says why it was refused.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/perception/evidence.hpp"
#include "core/uuid.hpp"

namespace kestrune::agent {

// An answer with more elements is refused before any element is read.
inline constexpr std::size_t kWorkerEvidenceBudget = 10000;

// Begins the uncertainty of the fallback item; the refusal's reason follows.
inline constexpr std::string_view kWorkerOutputRejectedLead =
    "worker perception is untrusted; structured output rejected: ";

// The items of `output`, the whole answer of a worker that served `capability` ("vision.input",
// "audio.input", ...): never empty. Items without an artifact of their own get `default_artifact`;
// every item comes back untrusted and without a source (a worker cannot name one). New ids come
// from `ids`.
std::vector<EvidenceItem> parse_media_worker_output(std::string_view capability, std::string_view output,
                                                    const std::optional<std::string>& default_artifact,
                                                    core::IdGenerator& ids = core::default_ids());

// The kind an element without one of its own gets from the capability the worker served.
EvidenceKind default_evidence_kind(std::string_view capability);

}  // namespace kestrune::agent
