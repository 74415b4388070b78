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
#pragma once

#include <optional>

#define KESTRUNE_FIELD_MEMBER(type, name, initial, ...) type name{initial};
#define KESTRUNE_FIELD_EDIT(type, name, ...) std::optional<type> name;
#define KESTRUNE_FIELD_NAME(type, name, ...) name,
