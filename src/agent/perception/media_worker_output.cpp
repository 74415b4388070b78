/*
 * Reads a worker's answer in two layers: a strict reader that stops at its first refusal, and a
 * wrapper that turns the refusal into one item holding the raw text. The text becomes a JSON
 * value, then an array of elements, and every element passes through small field readers whose
 * Result lets TRY carry the first failure straight up. Nothing of a partly read answer is kept, so
 * one bad element costs the whole list. The only state shared between calls is the id generator,
 * which may already have advanced when an answer is refused.
 */
#include "agent/perception/media_worker_output.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <utility>

#include "core/ascii.hpp"
#include "core/json.hpp"
#include "core/record_impl.hpp"
#include "core/unicode.hpp"

namespace kestrune::agent {

using nlohmann::json;

namespace worker_output_detail {

// Refusal texts used from more than one place; whichever one stops the reading ends up in the
// fallback item's uncertainty, after the rejection lead.
constexpr std::string_view kContentRequired = "each evidence item requires non-empty content";
constexpr std::string_view kTimeStartRequired = "evidence time range requires start";
constexpr std::string_view kTimeEndRequired = "evidence time range requires end";

// `text` must be in ASCII lower case: the worker's word is lowered before the comparison and the
// table is not, so an entry with a capital would never match. The array size has to follow the
// number of entries, since a spare slot would hold an empty text and match an empty kind.
struct KindAlias {
    std::string_view text;
    EvidenceKind kind;
};

// The names models use for a kind, matched after ASCII lower-casing.
constexpr std::array<KindAlias, 17> kKindAliases{{
    {"describe", EvidenceKind::Description},
    {"description", EvidenceKind::Description},
    {"ocr", EvidenceKind::OcrText},
    {"text", EvidenceKind::OcrText},
    {"ocr_text", EvidenceKind::OcrText},
    {"detect", EvidenceKind::Detection},
    {"object", EvidenceKind::Detection},
    {"detection", EvidenceKind::Detection},
    {"layout", EvidenceKind::Layout},
    {"region", EvidenceKind::Layout},
    {"asr", EvidenceKind::Transcript},
    {"transcript", EvidenceKind::Transcript},
    {"event", EvidenceKind::AudioEvent},
    {"music", EvidenceKind::AudioEvent},
    {"emotion", EvidenceKind::AudioEvent},
    {"audio_event", EvidenceKind::AudioEvent},
    {"review", EvidenceKind::Review},
}};

// A JSON number in single precision, finite and within 0..1.
std::optional<float> unit_fraction(const json& value) {
    // The type test has to come first, because the conversion below is dereferenced without a
    // check of its own.
    if (!value.is_number()) return std::nullopt;
    const float f = *core::json::from_value<float>(value);
    // NaN fails neither comparison, so the finiteness test is needed beside them. The range is
    // judged after narrowing: 1.00000001 rounds to 1.0f and passes, 1.1 does not.
    if (!std::isfinite(f) || f < 0.0f || f > 1.0f) return std::nullopt;
    return f;
}

// The whole answer as one JSON value, else the span from its first opening bracket through the
// last closing bracket after it (prose around the value, a fence the first step did not strip).
core::Result<json> extract_value(std::string_view output) {
    std::string_view text = core::unicode::trim_unicode(output);
    // Six characters are the least that hold two separate fences. Five backticks both start and
    // end with a fence, but the subtraction below would wrap around.
    if (text.size() >= 6 && text.starts_with("```") && text.ends_with("```")) {
        text = text.substr(3, text.size() - 6);
        // The tag is matched in lower case only. Another tag stays in the text, makes the first
        // parse fail and leaves the bracket search to find the value.
        if (text.size() >= 4 && text.starts_with("json")) text.remove_prefix(4);
        text = core::unicode::trim_unicode(text);
    }
    // Tried before the bracket search so that valid JSON is never cut. A bare scalar such as 42
    // also succeeds here and is refused later by evidence_elements.
    if (auto whole = core::json::parse(text)) return std::move(*whole);
    // Brackets are located, not matched in pairs. "Here: [{...}] done" yields the array, while
    // "see [1]: {...}" starts the span at the "[" of the prose, so it does not parse and the
    // answer is refused.
    const std::size_t open = text.find_first_of("{[");
    if (open == std::string_view::npos) return core::fail("media worker did not return JSON");
    const std::size_t close = text.find_last_of("}]");
    // Covers an answer cut off before any closing bracket as well as one whose last closing
    // bracket stands before the first opening one, where the length computed below would be
    // meaningless.
    if (close == std::string_view::npos || close < open) return core::fail("media worker returned incomplete JSON");
    auto span = core::json::parse(text.substr(open, close - open + 1));
    if (!span) return core::fail("invalid structured media JSON: " + span.error().message());
    return std::move(*span);
}

// The list of evidence elements: a bare array, or the "evidence" array of an object.
core::Result<json> evidence_elements(json value) {
    if (value.is_object()) {
        // Other members of the object are ignored.
        auto it = value.find("evidence");
        if (it == value.end()) return core::fail("structured media output requires an evidence array");
        if (!it->is_array()) return core::fail("evidence must be an array");
        // The value is owned by this function, so the array is moved out of it rather than copied.
        json elements = std::move(*it);
        return elements;
    }
    if (!value.is_array()) return core::fail("structured media output must be an object or array");
    return value;
}

// A kind that is absent or not a string falls back to the capability's default, but a string that
// matches no alias is refused. "OCR" is lowered to "ocr" and gives OcrText; an empty string is
// unsupported. The error quotes the word as the worker wrote it.
core::Result<EvidenceKind> kind_of(const json& element, std::string_view capability) {
    const json* kind = core::json::member(element, "kind");
    if (kind == nullptr || !kind->is_string()) return default_evidence_kind(capability);
    const std::string& written = kind->get_ref<const std::string&>();
    const std::string lowered = core::ascii_lower(written);
    for (const auto& alias : kKindAliases) {
        if (alias.text == lowered) return alias.kind;
    }
    return core::fail("unsupported evidence kind " + written);
}

// Blankness only decides refusal; the accepted text is returned as written, surrounding white
// space included.
core::Result<std::string> content_of(const json& element) {
    // The first of the three that is present is the content: a blank "content" is not rescued by
    // a good "text".
    for (std::string_view key : {"content", "text", "label"}) {
        const json* value = core::json::member(element, key);
        if (value == nullptr) continue;
        if (!value->is_string() || core::unicode::is_blank(value->get_ref<const std::string&>()))
            return core::fail(std::string(kContentRequired));
        return value->get<std::string>();
    }
    return core::fail(std::string(kContentRequired));
}

// Absence is allowed and stays distinct from a confidence of zero. A present value has to be a
// number in range: the string "0.9" is refused, not converted.
core::Result<std::optional<float>> confidence_of(const json& element) {
    const json* value = core::json::member(element, "confidence");
    if (value == nullptr) return std::optional<float>();
    if (!value->is_number()) return core::fail("evidence confidence must be a number");
    auto confidence = unit_fraction(*value);
    if (!confidence) return core::fail("evidence confidence must be between 0 and 1");
    return confidence;
}

// A member that must hold a UUID when it is a string; absent or of another type gives nothing.
core::Result<std::optional<std::string>> optional_uuid(const json& element, std::string_view key,
                                                       std::string_view refusal) {
    const json* value = core::json::member(element, key);
    if (value == nullptr || !value->is_string()) return std::optional<std::string>();
    // The value kept is the one parse_uuid hands back, not the worker's own text.
    auto id = core::parse_uuid(value->get_ref<const std::string&>());
    if (!id) return core::fail(std::string(refusal));
    return std::optional<std::string>(std::move(*id));
}

// Reads the region in two passes, presence and type first, ranges second. With {"x": 5} the
// refusal is therefore about the missing y, not about x being out of range.
core::Result<std::optional<EvidenceRegion>> region_of(const json& element) {
    const json* region = core::json::member(element, "region");
    if (region == nullptr) return std::optional<EvidenceRegion>();
    static constexpr std::array<std::string_view, 4> kKeys{"x", "y", "width", "height"};
    std::array<const json*, 4> values{};
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
        // A region that is not an object counts as lacking every key, so it is refused for x in
        // the first round and the lookup of coordinate_space below sees only objects.
        values[i] = region->is_object() ? core::json::member(*region, kKeys[i]) : nullptr;
        if (values[i] == nullptr || !values[i]->is_number())
            return core::fail("evidence region requires " + std::string(kKeys[i]));
    }
    EvidenceRegion out;
    const json* space = core::json::member(*region, "coordinate_space");
    out.coordinate_space = space != nullptr && space->is_string() ? space->get<std::string>() : "normalized";
    // Whatever space the worker names, the values must be fractions: nothing else can place them.
    std::array<float*, 4> fields{&out.x, &out.y, &out.width, &out.height};
    for (std::size_t i = 0; i < fields.size(); ++i) {
        auto fraction = unit_fraction(*values[i]);
        if (!fraction) return core::fail("evidence region values must be normalized between 0 and 1");
        *fields[i] = *fraction;
    }
    return std::optional<EvidenceRegion>(std::move(out));
}

// A non-negative JSON integer from `key`, or from `fallback_key` when `key` is absent.
core::Result<uint64_t> range_end_of(const json& range, std::string_view key, std::string_view fallback_key,
                                    std::string_view refusal) {
    // The fallback name is consulted only when the first is absent: a malformed "start" is refused
    // even if a good "start_ms" stands beside it.
    const json* value = core::json::member(range, key);
    if (value == nullptr) value = core::json::member(range, fallback_key);
    if (value == nullptr) return core::fail(std::string(refusal));
    auto number = core::json::from_value<uint64_t>(*value);
    if (!number) return core::fail(std::string(refusal));
    return *number;
}

// Accepts two names for the range, the one with the unit first. A range that is present must be
// complete, and something other than an object is reported as lacking its start.
core::Result<std::optional<TimeRangeMs>> time_range_of(const json& element) {
    const json* range = core::json::member(element, "time_range_ms");
    if (range == nullptr) range = core::json::member(element, "time_range");
    if (range == nullptr) return std::optional<TimeRangeMs>();
    if (!range->is_object()) return core::fail(std::string(kTimeStartRequired));
    TimeRangeMs out;
    out.start = TRY(range_end_of(*range, "start", "start_ms", kTimeStartRequired));
    out.end = TRY(range_end_of(*range, "end", "end_ms", kTimeEndRequired));
    // Equal ends are accepted as an instant: 500 to 500 passes, 500 to 499 is refused.
    if (out.end < out.start) return core::fail("evidence time range end must be >= start");
    return std::optional<TimeRangeMs>(out);
}

// "metadata" as given (null included); else the details a worker writes beside the content.
std::optional<provider::JsonBox> metadata_of(const json& element) {
    // Given metadata wins outright; the loose members listed below are then not merged into it.
    if (const json* given = core::json::member(element, "metadata")) return provider::JsonBox(*given);
    json built = json::object();
    for (std::string_view key : {"language", "speaker", "noise_flags", "reading_order", "details"}) {
        if (const json* value = core::json::member(element, key)) built[std::string(key)] = *value;
    }
    // With none of the members present the item has no metadata at all, which differs from
    // carrying an empty object.
    if (built.empty()) return std::nullopt;
    return provider::JsonBox(std::move(built));
}

// Builds one item field by field; the order of the readers decides which refusal is reported when
// several fields are bad.
core::Result<EvidenceItem> item_of(const json& element, std::string_view capability,
                                   const std::optional<std::string>& default_artifact, core::IdGenerator& ids) {
    if (!element.is_object()) return core::fail(std::string(kContentRequired));
    EvidenceItem item;
    item.kind = TRY(kind_of(element, capability));
    item.content = TRY(content_of(element));
    item.confidence = TRY(confidence_of(element));
    const json* artifact = core::json::member(element, "artifact_id");
    // optional_uuid gives nothing for a value that is not a string, so without this test an
    // artifact_id of 7 would leave the item with no artifact instead of the default one.
    if (artifact != nullptr && artifact->is_string()) {
        item.artifact_id = TRY(optional_uuid(element, "artifact_id", "evidence artifact_id must be a UUID"));
    } else {
        item.artifact_id = default_artifact;
    }
    item.region = TRY(region_of(element));
    item.time_range_ms = TRY(time_range_of(element));
    const json* uncertainty = core::json::member(element, "uncertainty");
    // An uncertainty of another type is ignored, unlike a bad confidence, which refuses the
    // answer.
    if (uncertainty != nullptr && uncertainty->is_string()) item.uncertainty = uncertainty->get<std::string>();
    item.metadata = metadata_of(element);
    auto id = TRY(optional_uuid(element, "id", "evidence id must be a UUID"));
    // An id is drawn from the generator only when the element brings none.
    item.id = id ? std::move(*id) : ids.next_id();
    // Checked so a malformed answer is refused whole, then dropped below: a worker cannot name a
    // source, the delegation assigns it.
    item.source_agent_id = TRY(optional_uuid(element, "source_agent_id", "source_agent_id must be a UUID"));
    return item;
}

core::Result<std::vector<EvidenceItem>> parse_items(std::string_view capability, std::string_view output,
                                                    const std::optional<std::string>& default_artifact,
                                                    core::IdGenerator& ids) {
    json elements = TRY(evidence_elements(TRY(extract_value(output))));
    // Tested on the length alone, before any element is read.
    if (elements.size() > kWorkerEvidenceBudget)
        return core::fail("structured media output exceeds the evidence item budget");
    // Refusing an empty list here is what lets the caller promise at least one item.
    if (elements.empty()) return core::fail("structured media output must contain evidence");
    std::vector<EvidenceItem> items;
    items.reserve(elements.size());
    for (const json& element : elements) items.push_back(TRY(item_of(element, capability, default_artifact, ids)));
    // Applied to each item after reading, so nothing the element says can set its source or its
    // trust.
    for (auto& item : items) {
        item.source_agent_id.reset();
        item.untrusted = true;
    }
    return items;
}

// Keeps the whole answer, untrimmed, as the content, and leaves confidence, region and time range
// unset.
EvidenceItem fallback_item(std::string_view capability, std::string_view output, const std::string& reason,
                           const std::optional<std::string>& default_artifact, core::IdGenerator& ids) {
    EvidenceItem item;
    item.id = ids.next_id();
    // Narrower than default_evidence_kind: a refused "audio.asr" answer becomes Review here,
    // although its elements would have defaulted to Transcript.
    item.kind = capability == "audio.input"    ? EvidenceKind::Transcript
                : capability == "vision.input" ? EvidenceKind::Description
                                               : EvidenceKind::Review;
    item.content = std::string(output);
    item.uncertainty = std::string(kWorkerOutputRejectedLead) + reason;
    item.artifact_id = default_artifact;
    item.untrusted = true;
    return item;
}

}  // namespace worker_output_detail

// The exact names must be tested before the "audio" prefix, or "audio.asr" would come out as
// AudioEvent. An unlisted name such as "audio.music" takes the prefix rule, and whatever is left,
// "vision.input" included, is a Description.
EvidenceKind default_evidence_kind(std::string_view capability) {
    if (capability == "vision.ocr") return EvidenceKind::OcrText;
    if (capability == "vision.detect") return EvidenceKind::Detection;
    if (capability == "vision.layout") return EvidenceKind::Layout;
    if (capability == "audio.asr" || capability == "audio.input") return EvidenceKind::Transcript;
    if (capability == "audio.event") return EvidenceKind::AudioEvent;
    if (capability == "review") return EvidenceKind::Review;
    if (capability.starts_with("audio")) return EvidenceKind::AudioEvent;
    return EvidenceKind::Description;
}

// Failure of the strict reader is consumed here: its message becomes the reason in the single
// fallback item, built from the same unmodified output.
std::vector<EvidenceItem> parse_media_worker_output(std::string_view capability, std::string_view output,
                                                    const std::optional<std::string>& default_artifact,
                                                    core::IdGenerator& ids) {
    auto items = worker_output_detail::parse_items(capability, output, default_artifact, ids);
    if (items) return std::move(*items);
    return {worker_output_detail::fallback_item(capability, output, items.error().message(), default_artifact, ids)};
}

}  // namespace kestrune::agent
