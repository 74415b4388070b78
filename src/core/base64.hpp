// Standard Base64 (RFC 4648 alphabet, "=" padding): inline media, stored secrets, script digests.
#pragma once

#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kestrune::core {

std::string base64_encode(std::string_view bytes);
// Canonical form only: no white space, padding where required, unused bits zero. Errors read
// "Invalid input length: N", "Invalid symbol C, offset N." and "Invalid last symbol C, offset N.".
Result<std::string> base64_decode(std::string_view text);

}  // namespace kestrune::core
