#include "core/record_shape.hpp"

#include <array>
#include <cstddef>

namespace kestrune::core::json::detail {

const TypeShape& scalar_shape(TypeShape::Kind kind) {
    using K = TypeShape::Kind;
    static const std::array<TypeShape, 9> shapes = {
        TypeShape{K::text, nullptr, nullptr, {}, {}}, TypeShape{K::boolean, nullptr, nullptr, {}, {}},
        TypeShape{K::i32, nullptr, nullptr, {}, {}},  TypeShape{K::i64, nullptr, nullptr, {}, {}},
        TypeShape{K::u16, nullptr, nullptr, {}, {}},  TypeShape{K::u32, nullptr, nullptr, {}, {}},
        TypeShape{K::u64, nullptr, nullptr, {}, {}},  TypeShape{K::f64, nullptr, nullptr, {}, {}},
        TypeShape{K::json, nullptr, nullptr, {}, {}}};
    return shapes[static_cast<std::size_t>(kind)];
}

}  // namespace kestrune::core::json::detail
