#include "db/row_columns.hpp"

#include <fmt/format.h>

#include <limits>

#include "core/json.hpp"
#include "db/error.hpp"

namespace kestrune::db::row_columns {

namespace {

// A stored integer outside the range of the field's type fails; per-thread positions say so in
// the words of the other column decoding errors.
template <class I>
core::Result<I> read_in_range(const Row& row, std::string_view column, std::string_view type_name,
                              unsigned flags = kStrict) {
    auto value = TRY(row.int64(column));
    if (value < std::numeric_limits<I>::min() || value > std::numeric_limits<I>::max()) {
        std::string text =
            (flags & kOrdinal)
                ? fmt::format("error decoding column \"{}\": {} is out of range for {}", column, value, type_name)
                : fmt::format("invalid value {} for column `{}`: out of range for {}", value, column, type_name);
        return std::unexpected(core::Error(std::move(text)).with_kind(std::string(kDecodeErrorKind)));
    }
    return static_cast<I>(value);
}

// An optional integer column cast to the field's type.
template <class I>
core::Status read_opt_cast(const Row& row, std::string_view name, unsigned flags, std::optional<I>& out) {
    auto value = (flags & kLenient) ? row.opt_int64_or_none(name) : TRY(row.opt_int64(name));
    out = value ? std::optional<I>(static_cast<I>(*value)) : std::nullopt;
    return core::ok();
}

}  // namespace

core::Result<uint32_t> read_u32(const Row& row, std::string_view column) {
    return read_in_range<uint32_t>(row, column, "u32");
}

core::Status read_column(const Row& row, std::string_view name, unsigned flags, std::string_view, std::string& out) {
    if (flags & kLenient) {
        out = row.text_or(name, out);
    } else {
        out = (flags & kId) ? TRY(row.uuid(name)) : TRY(row.text(name));
    }
    return core::ok();
}

core::Status read_column(const Row& row, std::string_view name, unsigned flags, std::string_view,
                         std::optional<std::string>& out) {
    if (flags & kLenient) {
        out = row.opt_text_or_none(name);
    } else if (flags & kId) {
        out = TRY(row.opt_uuid(name));
    } else {
        out = TRY(row.opt_text(name));
    }
    return core::ok();
}

core::Status read_column(const Row& row, std::string_view name, unsigned flags, std::string_view, int64_t& out) {
    out = (flags & kLenient) ? row.int64_or(name, out) : TRY(row.int64(name));
    if ((flags & kAtLeastZero) && out < 0) out = 0;
    return core::ok();
}

core::Status read_column(const Row& row, std::string_view name, unsigned flags, std::string_view,
                         std::optional<int64_t>& out) {
    out = (flags & kLenient) ? row.opt_int64_or_none(name) : TRY(row.opt_int64(name));
    return core::ok();
}

core::Status read_column(const Row& row, std::string_view name, unsigned flags, std::string_view, bool& out) {
    out = (flags & kLenient) ? row.flag_or(name, out) : TRY(row.flag(name));
    return core::ok();
}

core::Status read_column(const Row& row, std::string_view name, unsigned flags, std::string_view, double& out) {
    out = (flags & kLenient) ? row.real_or(name, out) : TRY(row.real(name));
    return core::ok();
}

core::Status read_column(const Row& row, std::string_view name, unsigned, std::string_view,
                         std::optional<double>& out) {
    out = TRY(row.opt_real(name));
    return core::ok();
}

core::Status read_column(const Row& row, std::string_view name, unsigned, std::string_view, std::optional<float>& out) {
    auto value = TRY(row.opt_real(name));
    out = value ? std::optional<float>(static_cast<float>(*value)) : std::nullopt;
    return core::ok();
}

core::Status read_column(const Row& row, std::string_view name, unsigned, std::string_view, float& out) {
    out = static_cast<float>(TRY(row.real(name)));
    return core::ok();
}

core::Status read_column(const Row& row, std::string_view name, unsigned flags, std::string_view, uint32_t& out) {
    if (flags & kLowBits) {
        out = static_cast<uint32_t>(TRY(row.int64(name)));
        return core::ok();
    }
    if (!(flags & kLenient)) {
        out = TRY(read_u32(row, name));
        return core::ok();
    }
    // Absent, of another type or out of range reads as the initial value.
    if (!row.has(name) || row.is_null(name)) return core::ok();
    auto value = row.opt_int64(name);
    if (value && *value && **value >= 0 && **value <= std::numeric_limits<uint32_t>::max()) {
        out = static_cast<uint32_t>(**value);
    }
    return core::ok();
}

// Counts kept as unsigned 32-bit values of the stored 64-bit integer.
core::Status read_column(const Row& row, std::string_view name, unsigned flags, std::string_view,
                         std::optional<uint32_t>& out) {
    return read_opt_cast(row, name, flags, out);
}

core::Status read_column(const Row& row, std::string_view name, unsigned flags, std::string_view, uint64_t& out) {
    out = static_cast<uint64_t>((flags & kLenient) ? row.int64_or(name, static_cast<int64_t>(out))
                                                   : TRY(row.int64(name)));
    return core::ok();
}

// Kept as the bit pattern of the stored 64-bit integer.
core::Status read_column(const Row& row, std::string_view name, unsigned flags, std::string_view,
                         std::optional<uint64_t>& out) {
    return read_opt_cast(row, name, flags, out);
}

core::Status read_column(const Row& row, std::string_view name, unsigned flags, std::string_view, int32_t& out) {
    out = TRY(read_in_range<int32_t>(row, name, "i32", flags));
    return core::ok();
}

core::Status read_column(const Row& row, std::string_view name, unsigned, std::string_view,
                         std::shared_ptr<const core::json::Value>& out) {
    auto text = TRY(row.text(name));
    auto value = TRY(core::json::parse(text));
    out = std::make_shared<const core::json::Value>(std::move(value));
    return core::ok();
}

}  // namespace kestrune::db::row_columns
