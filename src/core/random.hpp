// Cryptographically secure random bytes from the kernel's generator (getrandom(2)), with no
// library to set up first: what start-up needs (the bridge's token) costs one system call.
#pragma once

#include <cstddef>

namespace kestrune::core {

// Fills `n` bytes at `out` from the kernel's generator (waiting, once after boot, until it is
// seeded). False when the kernel refuses; `out` is then not fully written.
[[nodiscard]] bool fill_random(void* out, std::size_t n);

}  // namespace kestrune::core
