// The retry rule shared by the provider clients: which failed attempts are worth repeating, and
// how long to wait before the next one.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "provider/provider_error.hpp"

namespace kestrune::provider {

// True for network errors, rate limits, timeouts and server errors 500, 502, 503, 504 and 520 or
// above; false for everything else (501 and 505 to 519 included).
bool is_retryable(const ProviderCallError& error);

// The pause after attempt `attempt` (counted from 0) failed: a retry wait the provider asked
// for, at most 30000 ms; otherwise 250 ms × 2^min(attempt, 4).
std::chrono::milliseconds retry_delay(std::optional<uint64_t> retry_after_ms, uint32_t attempt);

// The same for an error: only a RateLimited error carries a retry wait.
std::chrono::milliseconds retry_delay(const ProviderCallError& error, uint32_t attempt);

}  // namespace kestrune::provider
