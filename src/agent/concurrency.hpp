// The process-wide controls every model call of a turn passes before it is sent: circuit breakers
// that refuse calls to a provider, model or pool after repeated failures, request-rate buckets
// that space calls out, and parallelism permits that bound how many calls run at once. Every wait
// (rate token or permit) watches the caller's cancellation token, so a cancelled or timed-out
// turn never stays parked at a gate. Time comes from an injectable clock and pauses from an
// injectable sleeper, so tests can drive the gates without real waiting.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.hpp"
#include "core/clock.hpp"

namespace kestrune::agent {

inline constexpr std::string_view kConcurrencyLogTarget = "kestrune_agent::concurrency";

// Pauses for `duration` or until `cancel` (may be null) fires; true when it ended by cancellation.
using GateSleeper = std::function<bool(std::chrono::milliseconds duration, const core::CancellationToken* cancel)>;

// The real pause: the token's cancellable sleep, or a plain sleep without a token.
GateSleeper real_gate_sleeper();

enum class BreakerState { Closed, Open, HalfOpen };
std::string_view breaker_state_name(BreakerState state);  // "closed", "open", "half_open"

struct CircuitBreaker {
    BreakerState state = BreakerState::Closed;
    uint32_t consecutive_failures = 0;
    std::optional<std::chrono::steady_clock::time_point> opened_at;  // absent until the first failure
};

class CircuitBreakerRegistry {
public:
    // `scope` says what the keys name ("provider", "model" or "pool"): the log names a key by it.
    CircuitBreakerRegistry(std::chrono::milliseconds cooldown, uint32_t failure_threshold,
                           const core::Clock* clock = &core::system_clock(), std::string scope = "provider");

    // Closed or half-open: allowed. Open: allowed (and half-open from now on) once the cooldown
    // has passed since the last failure, refused before.
    bool allows(std::string_view key);
    // Every failure counts and restarts the cooldown; reaching the threshold opens the breaker,
    // which is logged once per opening (calls still in flight that fail on an open breaker are not).
    void record_failure(std::string_view key);
    // Closes a known breaker and clears its count; an unknown key is not added.
    void record_success(std::string_view key);

    std::optional<CircuitBreaker> breaker(std::string_view key) const;
    // How long until an open breaker lets the next call through (rounded up to whole seconds by
    // callers that say it); zero when it would allow one now.
    std::chrono::milliseconds retry_in(std::string_view key) const;
    std::chrono::milliseconds cooldown() const { return cooldown_; }
    uint32_t failure_threshold() const { return failure_threshold_; }

private:
    std::chrono::milliseconds cooldown_;
    uint32_t failure_threshold_;
    const core::Clock* clock_;
    std::string scope_;
    mutable std::mutex mu_;
    std::map<std::string, CircuitBreaker, std::less<>> breakers_;
};

struct TokenBucket {
    double tokens = 0;
    double capacity = 0;
    double rate = 0;  // requests per second
    std::chrono::steady_clock::time_point last_refill;
};

class RequestRateLimiter {
public:
    explicit RequestRateLimiter(double default_rate, const core::Clock* clock = &core::system_clock(),
                                GateSleeper sleeper = real_gate_sleeper());

    // Waits until the key's bucket yields a token. A rate of 0 or below counts as 0.1, a
    // non-finite one as the default rate. False (no token taken) when `cancel` fired first.
    // `before_wait` runs once, before the first pause, when no token is there at once.
    bool acquire(std::string_view key, double requests_per_second, const core::CancellationToken* cancel = nullptr,
                 const std::function<void()>& before_wait = {});

    std::optional<TokenBucket> bucket(std::string_view key) const;
    double default_rate() const { return default_rate_; }

private:
    double default_rate_;
    const core::Clock* clock_;
    GateSleeper sleeper_;
    mutable std::mutex mu_;
    std::map<std::string, TokenBucket, std::less<>> buckets_;
};

// A counting semaphore whose waits can be cut short by a cancellation token.
class PermitSemaphore {
public:
    explicit PermitSemaphore(uint32_t permits);
    // Takes one permit, waiting as long as needed; false when `cancel` fired first.
    bool acquire(const core::CancellationToken* cancel = nullptr);
    bool try_acquire();
    void release();
    uint32_t available() const;
    uint32_t size() const { return size_; }

private:
    const uint32_t size_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    uint32_t available_;
};

class ParallelismLimiter {
public:
    // The key's semaphore, created with max(max_parallelism, 1) permits on first use; later calls
    // keep the first size.
    std::shared_ptr<PermitSemaphore> semaphore(std::string_view key, uint32_t max_parallelism);
    std::size_t size() const;

private:
    mutable std::mutex mu_;
    std::map<std::string, std::shared_ptr<PermitSemaphore>, std::less<>> permits_;
};

// The permits of one model call; dropping it returns every one of them.
class CallPermits {
public:
    CallPermits() = default;
    CallPermits(CallPermits&& other) noexcept;
    CallPermits& operator=(CallPermits&& other) noexcept;
    CallPermits(const CallPermits&) = delete;
    CallPermits& operator=(const CallPermits&) = delete;
    ~CallPermits();

    void release();
    std::size_t held() const { return held_.size(); }

private:
    friend class ConcurrencyController;
    std::vector<std::shared_ptr<PermitSemaphore>> held_;
};

struct GateKey {
    std::string key;
    uint32_t max_parallelism = 1;
};

struct ConcurrencyOptions {
    const core::Clock* clock = &core::system_clock();
    GateSleeper sleeper = real_gate_sleeper();
};

class ConcurrencyController {
public:
    static constexpr uint32_t kFirstSharedGate = 5;
    static constexpr uint32_t kSecondSharedGate = 3;
    static constexpr uint32_t kThirdSharedGate = 5;
    static constexpr std::chrono::milliseconds kBreakerCooldown{30'000};
    static constexpr uint32_t kBreakerThreshold = 3;
    static constexpr double kDefaultRate = 10.0;

    explicit ConcurrencyController(ConcurrencyOptions options = {});

    // Takes, in this order: the first shared gate, the provider permit, the second shared gate,
    // the model permit, the pool permit, the third shared gate, the agent permit (each keyed one
    // only when its key is given). Nothing (every permit taken so far returned) when `cancel`
    // fired during a wait. `before_wait` runs before each wait for a permit that is not free;
    // `on_agent_wait` runs once after it, before waiting, when the agent's permits are all taken.
    std::optional<CallPermits> acquire_call_permits(
        const std::optional<GateKey>& provider, const std::optional<GateKey>& model, const std::optional<GateKey>& pool,
        const std::optional<GateKey>& agent, const core::CancellationToken* cancel = nullptr,
        const std::function<void()>& on_agent_wait = {}, const std::function<void()>& before_wait = {});

    PermitSemaphore first_shared_gate{kFirstSharedGate};
    PermitSemaphore second_shared_gate{kSecondSharedGate};
    PermitSemaphore third_shared_gate{kThirdSharedGate};
    ParallelismLimiter provider_permits;
    ParallelismLimiter model_permits;
    ParallelismLimiter pool_permits;
    ParallelismLimiter agent_permits;
    CircuitBreakerRegistry provider_breakers;
    CircuitBreakerRegistry model_breakers;
    CircuitBreakerRegistry pool_breakers;
    RequestRateLimiter provider_rates;
    RequestRateLimiter model_rates;
    RequestRateLimiter pool_rates;

private:
    // Holds the shared gates behind shared pointers that never free them (they live in *this).
    std::shared_ptr<PermitSemaphore> first_ref_, second_ref_, third_ref_;
};

using ConcurrencyControllerPtr = std::shared_ptr<ConcurrencyController>;

// Free forms of the operations, as the round uses them.
inline bool circuit_allows(CircuitBreakerRegistry& registry, std::string_view key) { return registry.allows(key); }
inline void record_circuit_failure(CircuitBreakerRegistry& registry, std::string_view key) {
    registry.record_failure(key);
}
inline void record_circuit_success(CircuitBreakerRegistry& registry, std::string_view key) {
    registry.record_success(key);
}
inline bool acquire_rate_token(RequestRateLimiter& limiter, std::string_view key, double requests_per_second,
                               const core::CancellationToken* cancel = nullptr) {
    return limiter.acquire(key, requests_per_second, cancel);
}
inline std::shared_ptr<PermitSemaphore> acquire_parallel_permit(ParallelismLimiter& limiter, std::string_view key,
                                                                uint32_t max_parallelism) {
    return limiter.semaphore(key, max_parallelism);
}

// One failed / completed model call on the provider, model and pool breakers, in this order
// (provider and pool only with a key). Nothing without a controller.
void record_call_failure(ConcurrencyController* controller, std::string_view model_key,
                         const std::optional<std::string>& provider_key, const std::optional<std::string>& pool_key);
void record_call_success(ConcurrencyController* controller, std::string_view model_key,
                         const std::optional<std::string>& provider_key, const std::optional<std::string>& pool_key);

}  // namespace kestrune::agent
