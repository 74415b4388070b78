#include "agent/concurrency.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>
#include <utility>

#include "core/log.hpp"

namespace kestrune::agent {

GateSleeper real_gate_sleeper() {
    return [](std::chrono::milliseconds duration, const core::CancellationToken* cancel) {
        if (cancel) return cancel->sleep_for(duration);
        std::this_thread::sleep_for(duration);
        return false;
    };
}

std::string_view breaker_state_name(BreakerState state) {
    switch (state) {
        case BreakerState::Closed: return "closed";
        case BreakerState::Open: return "open";
        case BreakerState::HalfOpen: return "half_open";
    }
    return "closed";
}

// ---- circuit breakers

CircuitBreakerRegistry::CircuitBreakerRegistry(std::chrono::milliseconds cooldown, uint32_t failure_threshold,
                                               const core::Clock* clock, std::string scope)
    : cooldown_(cooldown), failure_threshold_(failure_threshold), clock_(clock), scope_(std::move(scope)) {}

bool CircuitBreakerRegistry::allows(std::string_view key) {
    std::lock_guard lock(mu_);
    auto it = breakers_.find(key);
    if (it == breakers_.end()) it = breakers_.emplace(std::string(key), CircuitBreaker{}).first;
    CircuitBreaker& b = it->second;
    if (b.state != BreakerState::Open) return true;
    const auto now = clock_->steady_now();
    const auto since = b.opened_at ? now - *b.opened_at : std::chrono::steady_clock::duration::max();
    if (since >= cooldown_) {
        b.state = BreakerState::HalfOpen;
        return true;
    }
    return false;
}

void CircuitBreakerRegistry::record_failure(std::string_view key) {
    uint32_t failures = 0;
    bool opened = false;
    {
        std::lock_guard lock(mu_);
        auto it = breakers_.find(key);
        if (it == breakers_.end()) it = breakers_.emplace(std::string(key), CircuitBreaker{}).first;
        CircuitBreaker& b = it->second;
        if (b.consecutive_failures < std::numeric_limits<uint32_t>::max()) ++b.consecutive_failures;
        b.opened_at = clock_->steady_now();
        failures = b.consecutive_failures;
        if (failures >= failure_threshold_) {
            opened = b.state != BreakerState::Open;
            b.state = BreakerState::Open;
        }
    }
    if (opened) {
        core::log::warn(kConcurrencyLogTarget, "circuit breaker opened",
                        {{scope_, std::string(key)}, {"failures", failures}});
    }
}

void CircuitBreakerRegistry::record_success(std::string_view key) {
    std::lock_guard lock(mu_);
    auto it = breakers_.find(key);
    if (it == breakers_.end()) return;
    it->second.consecutive_failures = 0;
    it->second.state = BreakerState::Closed;
}

std::optional<CircuitBreaker> CircuitBreakerRegistry::breaker(std::string_view key) const {
    std::lock_guard lock(mu_);
    auto it = breakers_.find(key);
    if (it == breakers_.end()) return std::nullopt;
    return it->second;
}

std::chrono::milliseconds CircuitBreakerRegistry::retry_in(std::string_view key) const {
    std::lock_guard lock(mu_);
    auto it = breakers_.find(key);
    if (it == breakers_.end() || it->second.state != BreakerState::Open || !it->second.opened_at) {
        return std::chrono::milliseconds(0);
    }
    const auto since = clock_->steady_now() - *it->second.opened_at;
    if (since >= cooldown_) return std::chrono::milliseconds(0);
    return std::chrono::ceil<std::chrono::milliseconds>(cooldown_ - since);
}

// ---- request rates

RequestRateLimiter::RequestRateLimiter(double default_rate, const core::Clock* clock, GateSleeper sleeper)
    : default_rate_(default_rate), clock_(clock), sleeper_(std::move(sleeper)) {}

bool RequestRateLimiter::acquire(std::string_view key, double requests_per_second,
                                 const core::CancellationToken* cancel, const std::function<void()>& before_wait) {
    for (bool waited = false;; waited = true) {
        if (cancel && cancel->is_cancelled()) return false;
        {
            std::lock_guard lock(mu_);
            const auto now = clock_->steady_now();
            const double rate =
                std::isfinite(requests_per_second) ? std::max(requests_per_second, 0.1) : default_rate_;
            const double capacity = std::max(rate, 1.0);
            auto it = buckets_.find(key);
            if (it == buckets_.end()) {
                it = buckets_.emplace(std::string(key), TokenBucket{capacity, capacity, rate, now}).first;
            }
            TokenBucket& b = it->second;
            const double elapsed =
                now > b.last_refill ? std::chrono::duration<double>(now - b.last_refill).count() : 0.0;
            b.tokens = std::min(b.tokens + elapsed * b.rate, b.capacity);
            b.last_refill = now;
            if (std::fabs(b.rate - rate) > 2.220446049250313e-16) {
                b.rate = rate;
                b.capacity = capacity;
                b.tokens = std::min(b.tokens, capacity);
            }
            if (b.tokens >= 1.0) {
                b.tokens -= 1.0;
                return true;
            }
        }
        // A non-finite rate has no meaningful pause of its own; the default rate's pause is used.
        const double pause_rate = std::isfinite(requests_per_second) ? requests_per_second : default_rate_;
        auto pause = static_cast<int64_t>(1000.0 / std::max(pause_rate, 0.1));
        pause = std::max<int64_t>(pause, 10);
        if (!waited && before_wait) before_wait();
        if (sleeper_(std::chrono::milliseconds(pause), cancel)) return false;
    }
}

std::optional<TokenBucket> RequestRateLimiter::bucket(std::string_view key) const {
    std::lock_guard lock(mu_);
    auto it = buckets_.find(key);
    if (it == buckets_.end()) return std::nullopt;
    return it->second;
}

// ---- parallelism permits

PermitSemaphore::PermitSemaphore(uint32_t permits) : size_(permits), available_(permits) {}

bool PermitSemaphore::acquire(const core::CancellationToken* cancel) {
    std::unique_lock lock(mu_);
    if (available_ > 0) {
        --available_;
        return true;
    }
    if (!cancel) {
        cv_.wait(lock, [&] { return available_ > 0; });
        --available_;
        return true;
    }
    lock.unlock();
    // The callback only wakes the waiters; the flag itself is read under the lock below. The
    // lock is given up before the callback is unregistered, since unregistering waits for a
    // callback that may be running and needs the lock.
    core::ScopedCancelCallback wake(*cancel, [this] {
        std::lock_guard g(mu_);
        cv_.notify_all();
    });
    lock.lock();
    cv_.wait(lock, [&] { return available_ > 0 || cancel->is_cancelled(); });
    bool taken = false;
    if (available_ > 0 && !cancel->is_cancelled()) {
        --available_;
        taken = true;
    }
    lock.unlock();
    return taken;
}

bool PermitSemaphore::try_acquire() {
    std::lock_guard lock(mu_);
    if (available_ == 0) return false;
    --available_;
    return true;
}

void PermitSemaphore::release() {
    {
        std::lock_guard lock(mu_);
        if (available_ < size_) ++available_;
    }
    cv_.notify_all();
}

uint32_t PermitSemaphore::available() const {
    std::lock_guard lock(mu_);
    return available_;
}

std::shared_ptr<PermitSemaphore> ParallelismLimiter::semaphore(std::string_view key, uint32_t max_parallelism) {
    std::lock_guard lock(mu_);
    auto it = permits_.find(key);
    if (it == permits_.end()) {
        it = permits_.emplace(std::string(key), std::make_shared<PermitSemaphore>(std::max<uint32_t>(max_parallelism, 1)))
                 .first;
    }
    return it->second;
}

std::size_t ParallelismLimiter::size() const {
    std::lock_guard lock(mu_);
    return permits_.size();
}

CallPermits::CallPermits(CallPermits&& other) noexcept : held_(std::move(other.held_)) { other.held_.clear(); }

CallPermits& CallPermits::operator=(CallPermits&& other) noexcept {
    if (this != &other) {
        release();
        held_ = std::move(other.held_);
        other.held_.clear();
    }
    return *this;
}

CallPermits::~CallPermits() { release(); }

void CallPermits::release() {
    for (auto& s : held_) s->release();
    held_.clear();
}

// ---- controller

ConcurrencyController::ConcurrencyController(ConcurrencyOptions options)
    : provider_breakers(kBreakerCooldown, kBreakerThreshold, options.clock, "provider"),
      model_breakers(kBreakerCooldown, kBreakerThreshold, options.clock, "model"),
      pool_breakers(kBreakerCooldown, kBreakerThreshold, options.clock, "pool"),
      provider_rates(kDefaultRate, options.clock, options.sleeper),
      model_rates(kDefaultRate, options.clock, options.sleeper),
      pool_rates(kDefaultRate, options.clock, options.sleeper),
      first_ref_(&first_shared_gate, [](PermitSemaphore*) {}),
      second_ref_(&second_shared_gate, [](PermitSemaphore*) {}),
      third_ref_(&third_shared_gate, [](PermitSemaphore*) {}) {}

std::optional<CallPermits> ConcurrencyController::acquire_call_permits(
    const std::optional<GateKey>& provider, const std::optional<GateKey>& model, const std::optional<GateKey>& pool,
    const std::optional<GateKey>& agent, const core::CancellationToken* cancel,
    const std::function<void()>& on_agent_wait, const std::function<void()>& before_wait) {
    CallPermits permits;
    // `on_wait` runs after `before_wait`, once, when this permit is not free.
    auto take = [&](std::shared_ptr<PermitSemaphore> s, const std::function<void()>& on_wait = {}) {
        if (!s->try_acquire()) {
            if (before_wait) before_wait();
            if (on_wait) on_wait();
            if (!s->acquire(cancel)) return false;
        }
        permits.held_.push_back(std::move(s));
        return true;
    };
    if (!take(first_ref_)) return std::nullopt;
    if (provider && !take(provider_permits.semaphore(provider->key, provider->max_parallelism))) return std::nullopt;
    if (!take(second_ref_)) return std::nullopt;
    if (model && !take(model_permits.semaphore(model->key, model->max_parallelism))) return std::nullopt;
    if (pool && !take(pool_permits.semaphore(pool->key, pool->max_parallelism))) return std::nullopt;
    if (!take(third_ref_)) return std::nullopt;
    if (agent && !take(agent_permits.semaphore(agent->key, agent->max_parallelism), on_agent_wait)) return std::nullopt;
    return permits;
}

void record_call_failure(ConcurrencyController* controller, std::string_view model_key,
                         const std::optional<std::string>& provider_key, const std::optional<std::string>& pool_key) {
    if (!controller) return;
    if (provider_key) controller->provider_breakers.record_failure(*provider_key);
    controller->model_breakers.record_failure(model_key);
    if (pool_key) controller->pool_breakers.record_failure(*pool_key);
}

void record_call_success(ConcurrencyController* controller, std::string_view model_key,
                         const std::optional<std::string>& provider_key, const std::optional<std::string>& pool_key) {
    if (!controller) return;
    if (provider_key) controller->provider_breakers.record_success(*provider_key);
    controller->model_breakers.record_success(model_key);
    if (pool_key) controller->pool_breakers.record_success(*pool_key);
}

}  // namespace kestrune::agent
