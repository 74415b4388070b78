#include "db/row_columns.hpp"

#include <fmt/format.h>

#include <limits>

#include "db/error.hpp"

namespace kestrune::db::row_columns {

core::Result<uint32_t> read_u32(const Row& row, std::string_view column) {
    auto value = TRY(row.int64(column));
    if (value < 0 || value > std::numeric_limits<uint32_t>::max()) {
        return std::unexpected(
            core::Error(fmt::format("invalid value {} for column `{}`: out of range for u32", value, column))
                .with_kind(std::string(kDecodeErrorKind)));
    }
    return static_cast<uint32_t>(value);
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

core::Status read_column(const Row& row, std::string_view name, unsigned flags, std::string_view, uint32_t& out) {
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
core::Status read_column(const Row& row, std::string_view name, unsigned, std::string_view,
                         std::optional<uint32_t>& out) {
    auto value = TRY(row.opt_int64(name));
    out = value ? std::optional<uint32_t>(static_cast<uint32_t>(*value)) : std::nullopt;
    return core::ok();
}

core::Status read_column(const Row& row, std::string_view name, unsigned flags, std::string_view, uint64_t& out) {
    out = static_cast<uint64_t>((flags & kLenient) ? row.int64_or(name, static_cast<int64_t>(out))
                                                   : TRY(row.int64(name)));
    return core::ok();
}

}  // namespace kestrune::db::row_columns
