// JsonBox: one JSON value held by value inside a plain struct whose header may only see the
// forward declarations of the JSON library (tool arguments, tool schemas, model settings).
// Copies are deep: nothing is shared between two boxes.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <memory>

#include "core/record.hpp"

namespace kestrune::provider {

class JsonBox {
public:
    JsonBox();  // null
    JsonBox(const nlohmann::json& value);
    JsonBox(nlohmann::json&& value);
    JsonBox(const JsonBox& other);
    JsonBox(JsonBox&& other) noexcept;
    JsonBox& operator=(const JsonBox& other);
    JsonBox& operator=(JsonBox&& other) noexcept;
    ~JsonBox();

    const nlohmann::json& get() const;
    nlohmann::json& get();
    const nlohmann::json& operator*() const { return get(); }
    nlohmann::json& operator*() { return get(); }
    const nlohmann::json* operator->() const { return &get(); }
    nlohmann::json* operator->() { return &get(); }

    bool operator==(const JsonBox& other) const;

private:
    // Never null after construction; a moved-from box holds null again on first use.
    mutable std::unique_ptr<nlohmann::json> value_;
};

// As a record field: any JSON value, kept as it is (written with its keys in ascending order).
core::Status kestrune_json_decode(core::json::Node node, JsonBox& out);
void kestrune_json_encode(const JsonBox& value, core::json::Ordered& out);
const core::json::TypeShape& kestrune_json_shape(const JsonBox*);

}  // namespace kestrune::provider
