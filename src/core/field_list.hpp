// Field lists. Fields that several structs share (a stored row, the form it is created with, an edit of it)
// are listed once, as a macro that applies its argument to each field:
//     #define SHAPE_FIELDS(F) F(std::string, name, ) F(uint32_t, size, 2, kLenient)
// An entry is F(type, name, initial value or nothing, column options of db/row_columns.hpp...);
// a type holding a comma needs an alias. These make the members, an edit's optional members and
// the names for KESTRUNE_RECORD_FIELDS (each name followed by a comma, so the list is written
// before at least one more field):
//     struct Shape { std::string id; SHAPE_FIELDS(KESTRUNE_FIELD_MEMBER) };
//     struct ShapeEdit { SHAPE_FIELDS(KESTRUNE_FIELD_EDIT) };
//     KESTRUNE_RECORD_FIELDS(Shape, SHAPE_FIELDS(KESTRUNE_FIELD_NAME) id)
//
// A command's input carries the fields as a caller sends them: an enumeration as its text, which
// the command parses (so an unknown text fails in the command's words, not the reader's):
//     struct ShapeInput { SHAPE_FIELDS(KESTRUNE_FIELD_INPUT) };       // a new record's form
//     struct ShapeInputEdit { SHAPE_FIELDS(KESTRUNE_FIELD_INPUT_EDIT) };  // every field optional
// In a new record's form texts and enumerations are required, numbers may be left out (the
// record's initial value stands) and optional fields stay optional.
//
// KESTRUNE_FIELD_ASSIGN copies the fields an input or edit gives onto a record, both in scope as
// `input` and `record`, inside a function that returns core::Status:
//     core::Status assign_shape(Shape& record, const ShapeInputEdit& input) {
//         SHAPE_FIELDS(KESTRUNE_FIELD_ASSIGN)
//         return core::ok();
//     }
// An absent optional keeps the record's value; an enumeration's text is parsed exactly and an
// unknown one fails with "invalid <field>".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/enum_text.hpp"
#include "core/result.hpp"

namespace kestrune::core::field_list {

// How a caller writes a value of a field: an enumeration as its text.
template <class T>
struct TextFormOf {
    using type = T;
};
template <TextEnum E>
struct TextFormOf<E> {
    using type = std::string;
};
template <class T>
using TextForm = typename TextFormOf<T>::type;

template <class T>
struct InputOf {
    using type = std::conditional_t<std::is_arithmetic_v<T>, std::optional<T>, TextForm<T>>;
};
template <class T>
struct InputOf<std::optional<T>> {
    using type = std::optional<TextForm<T>>;
};

template <class T>
struct Unwrapped {
    using type = T;
};
template <class T>
struct Unwrapped<std::optional<T>> {
    using type = T;
};

// The type of a field in a new record's input, and in an edit's input.
template <class T>
using Input = typename InputOf<T>::type;
template <class T>
using InputEdit = std::optional<TextForm<typename Unwrapped<T>::type>>;

template <class T>
Status assign(T& out, const T& in, std::string_view) {
    out = in;
    return ok();
}

template <class T>
Status assign(T& out, const std::optional<T>& in, std::string_view) {
    if (in) out = *in;
    return ok();
}

template <class T>
Status assign(std::optional<T>& out, const std::optional<T>& in, std::string_view) {
    if (in) out = *in;
    return ok();
}

template <TextEnum E>
Status assign(E& out, const std::string& text, std::string_view field) {
    auto parsed = parse_enum<E>(text);
    if (!parsed) return fail("invalid " + std::string(field));
    out = *parsed;
    return ok();
}

template <TextEnum E>
Status assign(E& out, const std::optional<std::string>& text, std::string_view field) {
    if (!text) return ok();
    return assign(out, *text, field);
}

}  // namespace kestrune::core::field_list

#define KESTRUNE_FIELD_MEMBER(type, name, initial, ...) type name{initial};
#define KESTRUNE_FIELD_EDIT(type, name, ...) std::optional<type> name;
#define KESTRUNE_FIELD_NAME(type, name, ...) name,
#define KESTRUNE_FIELD_INPUT(type, name, ...) ::kestrune::core::field_list::Input<type> name;
#define KESTRUNE_FIELD_INPUT_EDIT(type, name, ...) ::kestrune::core::field_list::InputEdit<type> name;
#define KESTRUNE_FIELD_ASSIGN(type, name, ...) \
    TRY(::kestrune::core::field_list::assign(record.name, input.name, #name));
