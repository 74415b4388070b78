#include "agent/perception/evidence.hpp"

#include "core/record_impl.hpp"

namespace kestrune::agent {

KESTRUNE_RECORD_FIELDS(EvidenceRegion, x, y, width, height, coordinate_space)
KESTRUNE_RECORD_FIELDS(TimeRangeMs, start, end)
KESTRUNE_RECORD_FIELDS(EvidenceItem, id, kind, content, source_agent_id, artifact_id, confidence, uncertainty, region,
                       time_range_ms, untrusted, (metadata, "metadata", core::json::kSkipNone))

}  // namespace kestrune::agent
