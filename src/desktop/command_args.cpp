#include "desktop/command_args.hpp"

#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/failure.hpp"
#include "core/json.hpp"
#include "core/unicode.hpp"
#include "core/uuid.hpp"
#include "desktop/error_text.hpp"

namespace kestrune::desktop {
namespace {
using JsonValue = nlohmann::json;

// How a received value is named in a decode detail ("integer `-1`", "string \"x\"").
std::string describe_arg_value(const JsonValue& v) {
    switch (v.type()) {
        case JsonValue::value_t::null: return "null";
        case JsonValue::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case JsonValue::value_t::number_integer: return fmt::format("integer `{}`", v.get<int64_t>());
        case JsonValue::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<uint64_t>());
        case JsonValue::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
        case JsonValue::value_t::string:
            return fmt::format("string {}",
                               core::json::dump(JsonValue(core::unicode::echo_excerpt(v.get_ref<const std::string&>()))));
        case JsonValue::value_t::array: return "sequence";
        case JsonValue::value_t::object: return "map";
        default: return "bytes";
    }
}

std::string invalid_type_detail(const JsonValue& got, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe_arg_value(got), expected);
}

std::string invalid_value_detail(const JsonValue& got, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}", describe_arg_value(got), expected);
}

// Checks an unsigned integer kind: integers only, within [0, max].
std::optional<std::string> check_unsigned_arg(const JsonValue& v, uint64_t max, std::string_view name) {
    if (v.is_number_unsigned()) {
        if (v.get<uint64_t>() > max) return invalid_value_detail(v, name);
        return std::nullopt;
    }
    if (v.is_number_integer()) return invalid_value_detail(v, name);  // negative
    return invalid_type_detail(v, name);
}

std::optional<std::string> check_arg_value(const ArgSpec& spec, const JsonValue& v, std::any* record_out) {
    switch (spec.kind) {
        case ArgKind::text:
        case ArgKind::opt_text:
            if (!v.is_string()) return invalid_type_detail(v, "a string");
            return std::nullopt;
        case ArgKind::boolean:
        case ArgKind::opt_boolean:
            if (!v.is_boolean()) return invalid_type_detail(v, "a boolean");
            return std::nullopt;
        case ArgKind::u16:
        case ArgKind::opt_u16: return check_unsigned_arg(v, std::numeric_limits<uint16_t>::max(), "u16");
        case ArgKind::u32:
        case ArgKind::opt_u32: return check_unsigned_arg(v, std::numeric_limits<uint32_t>::max(), "u32");
        case ArgKind::opt_u64: return check_unsigned_arg(v, std::numeric_limits<uint64_t>::max(), "u64");
        case ArgKind::opt_i64:
            if (v.is_number_integer()) return std::nullopt;  // signed or unsigned storage
            if (v.is_number_unsigned()) {
                if (v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
                    return invalid_value_detail(v, "i64");
                return std::nullopt;
            }
            return invalid_type_detail(v, "i64");
        case ArgKind::opt_number:
            if (!v.is_number()) return invalid_type_detail(v, "f64");
            return std::nullopt;
        case ArgKind::text_list:
        case ArgKind::opt_text_list:
            if (!v.is_array()) return invalid_type_detail(v, "a sequence");
            for (const auto& item : v)
                if (!item.is_string()) return invalid_type_detail(item, "a string");
            return std::nullopt;
        case ArgKind::json: return std::nullopt;
        case ArgKind::record:
        case ArgKind::opt_record: {
            if (!spec.decode) return std::nullopt;
            auto decoded = spec.decode(v);
            if (!decoded) return decoded.error().full_text();
            *record_out = std::move(*decoded);
            return std::nullopt;
        }
        case ArgKind::record_list: {
            if (!v.is_array()) return invalid_type_detail(v, "a sequence");
            // The decoder is handed the whole list so it can build a typed vector.
            if (!spec.decode) return std::nullopt;
            auto decoded = spec.decode(v);
            if (!decoded) return decoded.error().full_text();
            *record_out = std::move(*decoded);
            return std::nullopt;
        }
    }
    return std::nullopt;
}

const JsonValue& null_json() {
    static const JsonValue null_value;
    return null_value;
}
}  // namespace

std::string_view arg_kind_name(ArgKind kind) {
    switch (kind) {
        case ArgKind::text: return "text";
        case ArgKind::opt_text: return "text?";
        case ArgKind::boolean: return "bool";
        case ArgKind::opt_boolean: return "bool?";
        case ArgKind::u16: return "u16";
        case ArgKind::opt_u16: return "u16?";
        case ArgKind::u32: return "u32";
        case ArgKind::opt_u32: return "u32?";
        case ArgKind::opt_u64: return "u64?";
        case ArgKind::opt_i64: return "i64?";
        case ArgKind::opt_number: return "number?";
        case ArgKind::text_list: return "text_list";
        case ArgKind::opt_text_list: return "text_list?";
        case ArgKind::json: return "json";
        case ArgKind::record: return "record";
        case ArgKind::opt_record: return "record?";
        case ArgKind::record_list: return "record_list";
    }
    return "?";
}

bool arg_kind_is_optional(ArgKind kind) {
    switch (kind) {
        case ArgKind::opt_text:
        case ArgKind::opt_boolean:
        case ArgKind::opt_u16:
        case ArgKind::opt_u32:
        case ArgKind::opt_u64:
        case ArgKind::opt_i64:
        case ArgKind::opt_number:
        case ArgKind::opt_text_list:
        case ArgKind::opt_record: return true;
        default: return false;
    }
}

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view detail) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail);
}

std::unexpected<core::Error> invalid_args(std::string_view key, std::string_view command, std::string_view detail) {
    return core::fail(invalid_args_text(key, command, detail),
                      core::failure<core::FailureCode::invalid_arguments>(command, key));
}

std::string missing_key_detail(std::string_view command, std::string_view key) {
    return fmt::format("command {} missing required key {}", command, key);
}

std::string bytes_payload_detail(std::string_view command, std::string_view key) {
    return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command, key);
}

Args::Args() : object_(std::make_unique<JsonValue>(JsonValue::object())) {}
Args::~Args() = default;
Args::Args(Args&&) noexcept = default;
Args& Args::operator=(Args&&) noexcept = default;

core::Result<Args> Args::decode(std::string_view command, const std::vector<ArgSpec>& specs,
                                const Invocation& invocation) {
    if (!invocation.is_json) {
        // Raw bytes: every JSON argument fails; a command without JSON arguments still runs.
        if (!specs.empty())
            return invalid_args(specs.front().key, command, bytes_payload_detail(command, specs.front().key));
        return Args();
    }
    JsonValue object;
    if (!invocation.body.empty()) {
        auto parsed = core::json::parse(invocation.body);
        if (!parsed) return core::fail(std::string(kInvalidJsonBodyText) + parsed.error().message());
        object = std::move(*parsed);
    }
    return decode_value(command, specs, std::move(object));
}

namespace {
// The length limit of a name or title member, or none for other members.
std::optional<std::size_t> label_limit(std::string_view key) {
    if (key == "title") return kMaxTitleChars;
    if (key == "name" || key == "display_name" || key == "displayName") return kMaxNameChars;
    return std::nullopt;
}

// The refusal of the first name or title, among the arguments or one level inside them (a
// record's members), that is longer than its limit.
std::optional<std::string> oversized_label(const JsonValue& object, int depth = 0) {
    if (!object.is_object()) return std::nullopt;
    for (const auto& [key, value] : object.items()) {
        if (value.is_string()) {
            auto limit = label_limit(key);
            if (!limit) continue;
            const std::size_t n = core::unicode::char_count(value.get_ref<const std::string&>());
            if (n > *limit) return label_too_long_text(key, n, *limit);
        } else if (value.is_object() && depth == 0) {
            if (auto refusal = oversized_label(value, depth + 1)) return refusal;
        }
    }
    return std::nullopt;
}
}  // namespace

std::string label_too_long_text(std::string_view key, std::size_t chars, std::size_t max_chars) {
    return fmt::format("{} is too long ({} characters; at most {})", key, chars, max_chars);
}

core::Result<Args> Args::decode_value(std::string_view command, const std::vector<ArgSpec>& specs,
                                      nlohmann::json object) {
    Args args;
    if (!object.is_object()) object = JsonValue::object();
    if (auto refusal = oversized_label(object)) return core::fail(std::move(*refusal));
    for (const auto& spec : specs) {
        auto it = object.find(spec.key);
        if (it == object.end()) {
            if (arg_kind_is_optional(spec.kind)) continue;
            return invalid_args(spec.key, command, missing_key_detail(command, spec.key));
        }
        if (it->is_null()) {
            if (arg_kind_is_optional(spec.kind) || spec.kind == ArgKind::json) continue;
            // Records get the decoder's own wording for null where they have a decoder.
            if (spec.kind != ArgKind::record || !spec.decode)
                return invalid_args(spec.key, command, invalid_type_detail(*it, [&] {
                                        switch (spec.kind) {
                                            case ArgKind::text:
                                                return "a string";
                                            case ArgKind::boolean:
                                                return "a boolean";
                                            case ArgKind::u16:
                                                return "u16";
                                            case ArgKind::u32:
                                                return "u32";
                                            case ArgKind::text_list:
                                            case ArgKind::record_list:
                                                return "a sequence";
                                            default:
                                                return "a map";
                                        }
                                    }()));
        }
        std::any record;
        if (auto detail = check_arg_value(spec, *it, &record)) return invalid_args(spec.key, command, *detail);
        if (record.has_value()) args.records_.emplace(spec.key, std::move(record));
    }
    *args.object_ = std::move(object);
    return args;
}

const std::string& Args::text(std::string_view key) const { return object_->at(std::string(key)).get_ref<const std::string&>(); }

std::optional<std::string> Args::opt_text(std::string_view key) const {
    if (!has(key)) return std::nullopt;
    return text(key);
}

bool Args::boolean(std::string_view key) const { return object_->at(std::string(key)).get<bool>(); }

std::optional<bool> Args::opt_boolean(std::string_view key) const {
    if (!has(key)) return std::nullopt;
    return boolean(key);
}

uint16_t Args::u16(std::string_view key) const { return object_->at(std::string(key)).get<uint16_t>(); }

std::optional<uint16_t> Args::opt_u16(std::string_view key) const {
    if (!has(key)) return std::nullopt;
    return u16(key);
}

uint32_t Args::u32(std::string_view key) const { return object_->at(std::string(key)).get<uint32_t>(); }

std::optional<uint32_t> Args::opt_u32(std::string_view key) const {
    if (!has(key)) return std::nullopt;
    return u32(key);
}

std::optional<uint64_t> Args::opt_u64(std::string_view key) const {
    if (!has(key)) return std::nullopt;
    return object_->at(std::string(key)).get<uint64_t>();
}

std::optional<int64_t> Args::opt_i64(std::string_view key) const {
    if (!has(key)) return std::nullopt;
    return object_->at(std::string(key)).get<int64_t>();
}

std::optional<double> Args::opt_number(std::string_view key) const {
    if (!has(key)) return std::nullopt;
    return object_->at(std::string(key)).get<double>();
}

std::vector<std::string> Args::text_list(std::string_view key) const {
    return object_->at(std::string(key)).get<std::vector<std::string>>();
}

std::optional<std::vector<std::string>> Args::opt_text_list(std::string_view key) const {
    if (!has(key)) return std::nullopt;
    return text_list(key);
}

const nlohmann::json& Args::json(std::string_view key) const {
    auto it = object_->find(std::string(key));
    return it == object_->end() ? null_json() : *it;
}

bool Args::has(std::string_view key) const {
    auto it = object_->find(std::string(key));
    return it != object_->end() && !it->is_null();
}

core::Result<std::string> parse_id(std::string_view text) {
    auto id = core::parse_uuid(text);
    if (!id) return core::fail(trim_repeated_error_suffix(id.error().full_text()));
    return std::move(*id);
}

}  // namespace kestrune::desktop
