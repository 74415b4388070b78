// Row decoders declared once, as a list of a record's fields: each field is read from the column
// of its own name, the way its type is stored. A decoder written as
//
//     KESTRUNE_ROW_DECODER(decode_model_row, Model, (id, kId), (provider_id, kId), model_key,
//                          (endpoint_mode, kStrict, kInvalidEndpointModeText), (notes, kLenient), ...)
//
// reads every listed field in order and stops at the first column that fails. Options:
//   kId       a text column holding a UUID: parsed, given back in lower-case hyphenated form;
//   kLenient  a column of a later migration: missing, NULL or unreadable reads as the field's
//             initial value (optional fields as nothing);
//   kOrdinal  a per-thread position (int32_t): out of range fails with the ordinal's error text;
//   kUnknownAsNone  an optional enumeration: a text outside the list reads as nothing, like NULL;
//   kLowBits  a uint32_t written from a 32-bit value: a wider stored integer keeps its low bits;
//   kAtLeastZero  an int64_t total: a negative stored value reads as 0;
//   kLenientEmpty  like kLenient, but an unreadable column reads as its type's empty value (0, "",
//             false, nothing) instead of the field's initial value;
// an enumeration field names the text its unknown values fail with.
//
// A field that is itself a record read from the same row (a joined row: a session with its
// workspace's name) names that record's decoder in place of the options:
//     KESTRUNE_ROW_DECODER(decode_listed, Listed, (session, decode_session_row), workspace_name)
//
// Types read: std::string, std::optional<std::string>, int64_t, std::optional<int64_t>, bool,
// double, std::optional<double>, float and std::optional<float> (narrowed), uint32_t (out of range fails),
// std::optional<uint32_t>, uint64_t and std::optional<uint64_t> (cast), int32_t (out of range
// fails), enumerations with texts and optionals of them; from a text column of JSON, lists
// (std::vector, read as records are) and any value (std::shared_ptr<const json::Value>).
// A column named otherwise than its field gives its name after the options:
//     (required_capabilities, kStrict, {}, "required_capabilities_json")
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/enum_text.hpp"
#include "core/record_impl.hpp"
#include "core/result.hpp"
#include "db/connection.hpp"

namespace kestrune::db::row_columns {

inline constexpr unsigned kStrict = 0;
inline constexpr unsigned kId = 1;
inline constexpr unsigned kLenient = 2;
inline constexpr unsigned kOrdinal = 4;
inline constexpr unsigned kUnknownAsNone = 8;
inline constexpr unsigned kLowBits = 16;
inline constexpr unsigned kAtLeastZero = 32;
inline constexpr unsigned kEmptyFallback = 64;
inline constexpr unsigned kLenientEmpty = kLenient | kEmptyFallback;

template <class R, class M>
struct Column {
    M R::*member;
    std::string_view name;
    unsigned flags = kStrict;
    std::string_view invalid_text = {};
};

// `stored_name` names a column whose name is not the field's.
template <class R, class M>
constexpr Column<R, M> column(M R::*member, std::string_view name, unsigned flags = kStrict,
                              std::string_view invalid_text = {}, std::string_view stored_name = {}) {
    return {member, stored_name.empty() ? name : stored_name, flags, invalid_text};
}

// A field read whole by the decoder of its own record type, from the same row.
template <class R, class M>
struct RowPart {
    M R::*member;
    core::Result<M> (*decode)(const Row&);
};

template <class R, class M>
constexpr RowPart<R, M> column(M R::*member, std::string_view, core::Result<M> (*decode)(const Row&)) {
    return {member, decode};
}

// An unsigned 32-bit column: a stored value outside the range fails the read.
core::Result<uint32_t> read_u32(const Row& row, std::string_view column);

core::Status read_column(const Row& row, std::string_view name, unsigned flags, std::string_view invalid,
                         std::string& out);
core::Status read_column(const Row& row, std::string_view name, unsigned flags, std::string_view invalid,
                         std::optional<std::string>& out);
core::Status read_column(const Row& row, std::string_view name, unsigned flags, std::string_view invalid, int64_t& out);
core::Status read_column(const Row& row, std::string_view name, unsigned flags, std::string_view invalid,
                         std::optional<int64_t>& out);
core::Status read_column(const Row& row, std::string_view name, unsigned flags, std::string_view invalid, bool& out);
core::Status read_column(const Row& row, std::string_view name, unsigned flags, std::string_view invalid, double& out);
core::Status read_column(const Row& row, std::string_view name, unsigned flags, std::string_view invalid,
                         std::optional<double>& out);
core::Status read_column(const Row& row, std::string_view name, unsigned flags, std::string_view invalid,
                         std::optional<float>& out);
core::Status read_column(const Row& row, std::string_view name, unsigned flags, std::string_view invalid, float& out);
core::Status read_column(const Row& row, std::string_view name, unsigned flags, std::string_view invalid,
                         uint32_t& out);
core::Status read_column(const Row& row, std::string_view name, unsigned flags, std::string_view invalid,
                         std::optional<uint32_t>& out);
core::Status read_column(const Row& row, std::string_view name, unsigned flags, std::string_view invalid,
                         uint64_t& out);
core::Status read_column(const Row& row, std::string_view name, unsigned flags, std::string_view invalid,
                         std::optional<uint64_t>& out);
core::Status read_column(const Row& row, std::string_view name, unsigned flags, std::string_view invalid, int32_t& out);

template <core::TextEnum E>
core::Status read_column(const Row& row, std::string_view name, unsigned, std::string_view invalid, E& out) {
    out = TRY(row.enumeration<E>(name, &core::parse_enum<E>, invalid));
    return core::ok();
}

template <core::TextEnum E>
core::Status read_column(const Row& row, std::string_view name, unsigned flags, std::string_view invalid,
                         std::optional<E>& out) {
    if (flags & kUnknownAsNone) {
        auto text = TRY(row.opt_text(name));
        out = text ? core::parse_enum<E>(*text) : std::nullopt;
        return core::ok();
    }
    out = TRY(row.opt_enumeration<E>(name, &core::parse_enum<E>, invalid));
    return core::ok();
}

// A text column holding a JSON list, read strictly the way records are.
template <class T, class A>
core::Status read_column(const Row& row, std::string_view name, unsigned, std::string_view, std::vector<T, A>& out) {
    auto text = TRY(row.text(name));
    out = TRY(core::json::from_text<std::vector<T, A>>(text));
    return core::ok();
}

// A text column holding any JSON value.
core::Status read_column(const Row& row, std::string_view name, unsigned flags, std::string_view invalid,
                         std::shared_ptr<const core::json::Value>& out);

template <class R, class M>
core::Status read_field(const Row& row, const Column<R, M>& c, unsigned extra_flags, R& out) {
    const unsigned flags = c.flags | extra_flags;
    if (flags & kEmptyFallback) out.*(c.member) = M{};
    return read_column(row, c.name, flags, c.invalid_text, out.*(c.member));
}

template <class R, class M>
core::Status read_field(const Row& row, const RowPart<R, M>& part, unsigned, R& out) {
    out.*(part.member) = TRY(part.decode(row));
    return core::ok();
}

// Reads each column into a fresh record, in order; the first failure is the answer. `extra_flags`
// apply to every column.
template <class R, class... C>
core::Result<R> decode_columns(const Row& row, const std::tuple<C...>& columns, unsigned extra_flags = kStrict) {
    R out;
    core::Status status = core::ok();
    std::apply(
        [&](const auto&... c) {
            static_cast<void>(((status = read_field(row, c, extra_flags, out), status.has_value()) && ...));
        },
        columns);
    if (!status) return std::unexpected(std::move(status).error());
    return out;
}

// A decoder that gives nothing for a row it cannot read, for the lists that leave such rows out.
template <class T>
auto or_skip(core::Result<T> (*decode)(const Row&)) {
    return [decode](const Row& row) -> core::Result<std::optional<T>> {
        auto value = decode(row);
        if (!value) return std::optional<T>();
        return std::optional<T>(std::move(*value));
    };
}

}  // namespace kestrune::db::row_columns

namespace kestrune::db {

// The row a write just made or changed, read back: when it is not there the write's own text
// ("turn not found after insert") is the error.
template <class T>
core::Result<T> read_back(core::Result<std::optional<T>> read, std::string_view missing_text) {
    auto row = TRY(std::move(read));
    if (!row) return core::fail(std::string(missing_text));
    return std::move(*row);
}

}  // namespace kestrune::db

#define KESTRUNE_ROW_COL(T, a) KESTRUNE_REC_CAT(KESTRUNE_ROW_COL_, KESTRUNE_REC_IS_PAREN(a))(T, a)
#define KESTRUNE_ROW_COL_0(T, a) ::kestrune::db::row_columns::column(&T::a, #a)
#define KESTRUNE_ROW_COL_1(T, a) KESTRUNE_REC_APPLY(KESTRUNE_ROW_COL_P, (T, KESTRUNE_REC_UNPAREN a))
#define KESTRUNE_ROW_COL_P(T, member, ...) \
    ::kestrune::db::row_columns::column(&T::member, #member __VA_OPT__(, ) __VA_ARGS__)

// For a field list (see core/record.hpp): each field as a decoder entry with its column options,
// and the column names, "?" slots and "name = ?" assignments of its SQL, each followed by ", ".
// Written as parts of a statement text:
//     "INSERT INTO shapes (id, " SHAPE_FIELDS(KESTRUNE_SQL_COLUMN) "created_at_ms) VALUES (?, "
//     SHAPE_FIELDS(KESTRUNE_SQL_SLOT) "?)"   bound with   {id, SHAPE_FIELDS(KESTRUNE_SQL_VALUE) now}
#define KESTRUNE_ROW_FIELD(type, name, initial, ...) (name __VA_OPT__(, ) __VA_ARGS__),
#define KESTRUNE_SQL_COLUMN(type, name, ...) #name ", "
#define KESTRUNE_SQL_SLOT(type, name, ...) "?, "
#define KESTRUNE_SQL_ASSIGN(type, name, ...) #name " = ?, "
// The values bound to those columns, in list order, taken from a record in scope named `fields`.
#define KESTRUNE_SQL_VALUE(type, name, ...) fields.name,

// Defines `core::Result<Type> name(const Row&)` from the field list (see above); `flags` apply to
// every column (kStrict, or kLenient for a reader that never fails).
#define KESTRUNE_ROW_DECODER_FLAGS(name, Type, flags, ...)                                                     \
    ::kestrune::core::Result<Type> name(const ::kestrune::db::Row& kestrune_row_) {                            \
        using namespace ::kestrune::db::row_columns;                                                           \
        static const auto kestrune_row_columns_ =                                                              \
            std::make_tuple(KESTRUNE_REC_FOR_EACH(KESTRUNE_ROW_COL, Type, __VA_ARGS__));                       \
        return ::kestrune::db::row_columns::decode_columns<Type>(kestrune_row_, kestrune_row_columns_, flags); \
    }
#define KESTRUNE_ROW_DECODER(name, Type, ...) \
    KESTRUNE_ROW_DECODER_FLAGS(name, Type, ::kestrune::db::row_columns::kStrict, __VA_ARGS__)
