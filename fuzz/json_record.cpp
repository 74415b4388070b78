// fuzz-libs: kestrune::core
// Reads arbitrary bytes as JSON and as records (plain, nested, a list of a "type"-tagged union)
// in both decoding modes. Checks: nothing crashes; text and value decoding agree on success;
// whatever decodes encodes and decodes back to the same text; a parsed value dumps and parses
// back to itself.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/record.hpp"
#include "core/record_impl.hpp"
#include "core/record_shape.hpp"

namespace fuzz_record {

namespace kj = kestrune::core::json;

struct Item {
    std::string name;
    uint32_t count = 0;
    std::optional<std::string> note;
    bool flag = false;
    std::vector<std::string> tags;
    std::map<std::string, int64_t> limits;
    kj::Value extra;
    std::optional<uint16_t> port;
    double ratio = 0;
};
KESTRUNE_RECORD(Item)
KESTRUNE_RECORD_FIELDS(Item, name, count, note, flag, (tags, "tags", kj::kDefault), (limits, "limits", kj::kDefault),
                       (extra, "extra", kj::kDefault), (port, "port", kj::kSkipNone), (ratio, "ratio", kj::kDefault))

struct Shape {
    std::string type;
    uint32_t size = 0;
    std::optional<std::string> id;
};
KESTRUNE_RECORD(Shape)
struct CircleFields {
    uint32_t radius = 0;
};
KESTRUNE_RECORD(CircleFields)
KESTRUNE_RECORD_FIELDS(CircleFields, radius)
struct SquareFields {
    uint32_t side = 0;
};
KESTRUNE_RECORD(SquareFields)
KESTRUNE_RECORD_FIELDS(SquareFields, side)

kestrune::core::Status kestrune_json_decode(kj::Node node, Shape& out) {
    const auto tag = TRY(kj::read_union_tag(node, "type", "Shape", {"circle", "square"}));
    if (tag == 0) {
        CircleFields f;
        TRY(kj::decode_field(node.buffered(), f));
        out = Shape{"circle", f.radius, std::nullopt};
    } else {
        SquareFields f;
        TRY(kj::decode_field(node.buffered(), f));
        out = Shape{"square", f.side, std::nullopt};
    }
    for (const auto& m : node.members()) {
        if (m.key != "id" || m.value.is_null()) continue;
        std::string id;
        auto st = kj::decode_uuid(m.value, id);
        if (!st) return kestrune::core::fail(node.settle_member(m.index, st.error()));
        out.id = id;
    }
    return kestrune::core::ok();
}
void kestrune_json_encode(const Shape& value, kj::Ordered& out) {
    out = kj::Ordered::object();
    out["type"] = value.type;
    out[value.type == "circle" ? "radius" : "side"] = value.size;
    if (value.id) out["id"] = *value.id;
}
// A "type"-tagged union: its form names each variant's fields, as the hand-made encoder above
// writes them.
const kj::TypeShape& kestrune_json_shape(const Shape*) {
    static const kj::RecordTypeShape shape(kj::RecordShape{
        "Shape",
        {},
        "type",
        {{"circle", kj::type_shape<CircleFields>().record}, {"square", kj::type_shape<SquareFields>().record}}});
    return shape.type();
}
std::string kestrune_json_text(const Shape& value, int indent) {
    kj::Ordered o;
    kestrune_json_encode(value, o);
    return kj::dump(o, indent);
}

struct Drawing {
    std::vector<Shape> shapes;
    std::optional<Item> item;
};
KESTRUNE_RECORD(Drawing)
KESTRUNE_RECORD_FIELDS(Drawing, shapes, item)

template <class T>
void fuzz_check_record(std::string_view text, const std::optional<kj::Value>& parsed) {
    auto from_text = kj::from_text<T>(text);
    if (parsed) {
        auto from_value = kj::from_value<T>(*parsed);
        // Text decoding is stricter (a repeated field fails), never looser.
        if (from_text && !from_value) std::abort();
        if (from_text && kj::to_text(*from_text) != kj::to_text(*from_value)) std::abort();
    } else if (from_text) {
        std::abort();  // the text did not parse, so no record can come from it
    }
    if (!from_text) {
        if (from_text.error().message().empty()) std::abort();
        return;
    }
    const std::string once = kj::to_text(*from_text);
    auto again = kj::from_text<T>(once);
    if (!again || kj::to_text(*again) != once) std::abort();
}

}  // namespace fuzz_record

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace kj = kestrune::core::json;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    std::optional<kj::Value> parsed;
    if (auto v = kj::parse(text)) parsed = std::move(*v);
    auto strict = kj::parse_strict(text);
    if (strict && !parsed) std::abort();
    if (parsed) {
        const std::string dumped = kj::dump(*parsed);
        auto back = kj::parse(dumped);
        if (!back || *back != *parsed) std::abort();
        (void)kj::dump(kj::to_ordered_value(*parsed), 2);
    }

    fuzz_record::fuzz_check_record<fuzz_record::Item>(text, parsed);
    fuzz_record::fuzz_check_record<fuzz_record::Drawing>(text, parsed);
    fuzz_record::fuzz_check_record<std::vector<fuzz_record::Shape>>(text, parsed);
    return 0;
}
