#include "provider/json_box.hpp"

#include <nlohmann/json.hpp>

#include "core/record_impl.hpp"

namespace kestrune::provider {

JsonBox::JsonBox() : value_(std::make_unique<nlohmann::json>()) {}
JsonBox::JsonBox(const nlohmann::json& value) : value_(std::make_unique<nlohmann::json>(value)) {}
JsonBox::JsonBox(nlohmann::json&& value) : value_(std::make_unique<nlohmann::json>(std::move(value))) {}
JsonBox::JsonBox(const JsonBox& other) : value_(std::make_unique<nlohmann::json>(other.get())) {}
JsonBox::JsonBox(JsonBox&& other) noexcept : value_(std::move(other.value_)) {}
JsonBox& JsonBox::operator=(const JsonBox& other) {
    if (this != &other) value_ = std::make_unique<nlohmann::json>(other.get());
    return *this;
}
JsonBox& JsonBox::operator=(JsonBox&& other) noexcept {
    value_ = std::move(other.value_);
    return *this;
}
JsonBox::~JsonBox() = default;

const nlohmann::json& JsonBox::get() const {
    if (!value_) value_ = std::make_unique<nlohmann::json>();
    return *value_;
}
nlohmann::json& JsonBox::get() {
    if (!value_) value_ = std::make_unique<nlohmann::json>();
    return *value_;
}

bool JsonBox::operator==(const JsonBox& other) const {
    return get() == other.get();
}

core::Status kestrune_json_decode(core::json::Node node, JsonBox& out) {
    out = JsonBox(node.value());
    return core::ok();
}

void kestrune_json_encode(const JsonBox& value, core::json::Ordered& out) {
    out = core::json::to_ordered_value(value.get());
}

const core::json::TypeShape& kestrune_json_shape(const JsonBox*) {
    return core::json::type_shape<nlohmann::json>();
}

}  // namespace kestrune::provider
