// Comparison of secrets (tokens, derived keys) whose time does not depend on where they differ.
#pragma once

#include <string_view>

namespace kestrune::security {

// Whole-buffer comparison; only the lengths are compared in ordinary time.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace kestrune::security
