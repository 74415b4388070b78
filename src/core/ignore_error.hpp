// Letting a failure go on purpose. Where nothing better can be done with a failed step (a
// best-effort status write after the work itself already failed, a clean-up on the way out), the
// caller names why it goes on; the failure is logged with that reason instead of vanishing.
#pragma once

#include <string_view>

#include "core/result.hpp"

namespace kestrune::core {

// Logs `error` at warn level under `why`.
void log_ignored_error(std::string_view why, const Error& error);

template <class T>
void ignore_error(const Result<T>& result, std::string_view why) {
    if (!result) log_ignored_error(why, result.error());
}

}  // namespace kestrune::core
