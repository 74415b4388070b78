#include "core/ignore_error.hpp"

#include "core/log.hpp"

namespace kestrune::core {

void log_ignored_error(std::string_view why, const Error& error) {
    log::warn("kestrune_core::ignored_error", why, {{"error", error.full_text()}});
}

}  // namespace kestrune::core
