// Declares record arguments (`SendMessageInput`, `SearchOptions`...) for a command: the record is
// decoded with the strict record decoder before the body runs, so a bad field fails the call
// with the invalid-args text and the decoder's detail. The body reads it with
// args.record<T>(key), args.opt_record<T>(key) or args.record_list<T>(key).
#pragma once

#include <any>
#include <string>
#include <vector>

#include "core/record.hpp"
#include "core/record_shape.hpp"
#include "desktop/command_args.hpp"

namespace kestrune::desktop {

template <class T>
ArgSpec record_arg(std::string key, std::string record_name, bool optional = false) {
    return ArgSpec::record(
        std::move(key), std::move(record_name),
        [](const nlohmann::json& value) -> core::Result<std::any> {
            auto decoded = core::json::from_value<T>(value);
            if (!decoded) return std::unexpected(decoded.error());
            return std::any(std::move(*decoded));
        },
        core::json::type_shape<T>(), optional ? ArgKind::opt_record : ArgKind::record);
}

template <class T>
ArgSpec record_list_arg(std::string key, std::string record_name) {
    return ArgSpec::record(
        std::move(key), std::move(record_name),
        [](const nlohmann::json& value) -> core::Result<std::any> {
            auto decoded = core::json::from_value<std::vector<T>>(value);
            if (!decoded) return std::unexpected(decoded.error());
            return std::any(std::move(*decoded));
        },
        core::json::type_shape<T>(), ArgKind::record_list);
}

}  // namespace kestrune::desktop
