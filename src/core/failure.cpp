#include "core/failure.hpp"

#include <nlohmann/json.hpp>

#include "core/record.hpp"
#include "core/record_shape.hpp"

namespace kestrune::core {

const FailureValueData* Failure::value(FailureValue name) const {
    const FailureSpec& spec = failure_spec(code);
    for (std::size_t i = 0; i < spec.value_count && i < values.size(); ++i) {
        if (spec.values[i] == name) return &values[i];
    }
    return nullptr;
}

nlohmann::json failure_json(const Failure& failure) {
    const FailureSpec& spec = failure_spec(failure.code);
    nlohmann::json values = nlohmann::json::object();
    for (std::size_t i = 0; i < spec.value_count; ++i) {
        nlohmann::json& slot = values[std::string(as_str(spec.values[i]))];
        if (i >= failure.values.size()) continue;
        std::visit(
            [&](const auto& v) {
                if constexpr (!std::is_same_v<std::remove_cvref_t<decltype(v)>, std::monostate>) slot = v;
            },
            failure.values[i]);
    }
    nlohmann::json out{{"code", std::string(spec.code)}, {"values", std::move(values)}};
    if (failure.message_stored) out["message_stored"] = *failure.message_stored;
    return out;
}

nlohmann::json failure_json_of(const Error& error) {
    return failure_json(error.failure() ? *error.failure() : Failure{});
}

Status kestrune_json_decode(json::Node node, Failure& out) {
    auto read = failure_from_json(node.value());
    if (!read) return fail(node.fail_value("a failure's code and its values"));
    out = std::move(*read);
    return ok();
}

void kestrune_json_encode(const Failure& value, nlohmann::ordered_json& out) {
    out = json::to_ordered_value(failure_json(value));
}

const json::TypeShape& kestrune_json_shape(const Failure*) {
    // The code is one of the failure table's (kFailureSpecs), which says the values each carries.
    static const json::RecordTypeShape shape(json::RecordShape{
        "Failure",
        {json::FieldShape{"code", &json::type_shape<std::string>(), 0},
         json::FieldShape{"values", &json::type_shape<nlohmann::json>(), 0},
         json::FieldShape{"message_stored", &json::type_shape<std::optional<bool>>(), json::kSkipNone}}});
    return shape.type();
}

std::optional<Failure> failure_from_json(const nlohmann::json& value) {
    if (!value.is_object()) return std::nullopt;
    auto code_it = value.find("code");
    auto values_it = value.find("values");
    if (code_it == value.end() || !code_it->is_string() || values_it == value.end() || !values_it->is_object() ||
        value.size() != 2 + value.count("message_stored")) {
        return std::nullopt;
    }
    const auto code = parse_failure_code(code_it->get_ref<const std::string&>());
    if (!code) return std::nullopt;
    const FailureSpec& spec = failure_spec(*code);
    if (values_it->size() != spec.value_count) return std::nullopt;
    Failure out{*code, {}, std::nullopt};
    if (auto stored = value.find("message_stored"); stored != value.end()) {
        if (!stored->is_boolean()) return std::nullopt;
        out.message_stored = stored->get<bool>();
    }
    for (std::size_t i = 0; i < spec.value_count; ++i) {
        const FailureValueSpec& v = failure_value_spec(spec.values[i]);
        auto it = values_it->find(std::string(v.name));
        if (it == values_it->end()) return std::nullopt;
        if (it->is_null()) {
            out.values.emplace_back(std::monostate{});
        } else if (v.kind == FailureValueKind::text && it->is_string()) {
            out.values.emplace_back(it->get<std::string>());
        } else if (v.kind == FailureValueKind::integer && it->is_number_integer()) {
            out.values.emplace_back(it->get<int64_t>());
        } else if (v.kind == FailureValueKind::flag && it->is_boolean()) {
            out.values.emplace_back(it->get<bool>());
        } else {
            return std::nullopt;
        }
    }
    return out;
}

}  // namespace kestrune::core
