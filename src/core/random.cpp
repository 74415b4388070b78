#include "core/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>

namespace kestrune::core {

bool fill_random(void* out, std::size_t n) {
    auto* at = static_cast<uint8_t*>(out);
    while (n > 0) {
        const ssize_t got = ::getrandom(at, n, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        at += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

}  // namespace kestrune::core
