// fuzz-libs: kestrune::provider
// fuzz-sources: src/agent/perception/evidence.cpp src/agent/perception/evidence_merge.cpp src/agent/perception/media_worker_output.cpp
// Reads arbitrary text as a media worker's answer. Checks: nothing crashes or throws; at least one
// item always comes back, untrusted and without a source; a refused answer is kept whole in its one
// fallback item; the items encode; and what the reader accepted always merges.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "agent/perception/evidence_merge.hpp"
#include "agent/perception/media_worker_output.hpp"
#include "core/record.hpp"
#include "core/uuid.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace ka = kestrune::agent;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    static kestrune::core::SequentialIds ids;
    const std::optional<std::string> artifact = std::string("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b");
    for (std::string_view capability : {"vision.input", "audio.input", "review"}) {
        const auto items = ka::parse_media_worker_output(capability, text, artifact, ids);
        if (items.empty()) std::abort();
        for (const auto& item : items) {
            if (!item.untrusted || item.source_agent_id) std::abort();
            if (kestrune::core::json::to_text(item).empty()) std::abort();
        }
        const auto& first = items.front();
        const bool rejected =
            first.uncertainty && first.uncertainty->starts_with(ka::kWorkerOutputRejectedLead) && first.content == text;
        if (rejected && items.size() != 1) std::abort();
        auto merged = ka::merge_evidence(items, ka::EvidenceMergeConfig{ka::kWorkerEvidenceBudget, 0.6f, 0.7f});
        if (!merged || merged->items.empty() || merged->item_count + merged->duplicate_count != items.size())
            std::abort();
    }
    return 0;
}
