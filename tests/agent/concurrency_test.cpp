/*
 * Exercises the gates a model call passes: circuit breakers per key, a token-bucket rate limiter
 * and the permits that bound parallel calls. Most timing tests share one ManualClock between the
 * gate and its sleeper, so cooldowns and refills of many seconds pass without real waiting. The
 * breakers, buckets and semaphores keep state by key, so the order of calls within a test matters
 * and each test builds its own objects. The threaded tests wait for real, and they end by returned
 * permits or by a cancellation token.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/concurrency.hpp"
#include "core/log.hpp"

namespace kestrune::agent {
namespace {

using std::chrono::milliseconds;

// A sleeper that moves the manual clock instead of waiting, and records every pause.
struct RecordingSleeper {
    // Borrowed, so the clock must outlive the sleeper and the limiter that holds it.
    core::ManualClock* clock;
    // Shared with the function that make() returns, so a test can still read the pauses after the
    // limiter has taken its sleeper.
    std::shared_ptr<std::vector<int64_t>> pauses = std::make_shared<std::vector<int64_t>>();
    // Copies the two pointers into locals so that the returned function holds them itself and does
    // not depend on this struct staying alive.
    GateSleeper make() {
        auto p = pauses;
        auto c = clock;
        return [p, c](milliseconds d, const core::CancellationToken* cancel) {
            p->push_back(d.count());
            // The limiter reads the same clock, so this step is what refills the bucket. Without
            // it a waiting acquire would see no time pass.
            c->advance(d);
            // The token may be null, which counts as not cancelled.
            return cancel && cancel->is_cancelled();
        };
    }
};

// Runs one breaker through closed, open, half-open, open again and closed, with a threshold of 3
// failures and a cooldown of 30,000 ms.
TEST(CircuitBreakerTest, OpensAtThresholdAndHalfOpensAfterCooldown) {
    core::ManualClock clock(0);
    CircuitBreakerRegistry reg(milliseconds(30'000), 3, &clock);
    std::string log;
    core::log::install_capture(core::log::Options{"warn", false}, &log);

    reg.record_failure("p");
    reg.record_failure("p");
    EXPECT_TRUE(reg.allows("p")) << "two failures leave it closed";
    EXPECT_EQ(reg.breaker("p")->state, BreakerState::Closed);
    reg.record_failure("p");
    EXPECT_EQ(reg.breaker("p")->state, BreakerState::Open);
    EXPECT_NE(log.find("circuit breaker opened"), std::string::npos);
    EXPECT_NE(log.find("failures=3"), std::string::npos) << log;
    EXPECT_NE(log.find("provider=p"), std::string::npos) << log;
    core::log::uninstall();

    // The breaker opened at time 0. At 29,000 ms it still refuses, and at exactly 30,000 ms it
    // lets a call through, so the end of the cooldown is inclusive.
    clock.advance(milliseconds(29'000));
    EXPECT_FALSE(reg.allows("p"));
    clock.advance(milliseconds(1'000));
    EXPECT_TRUE(reg.allows("p"));
    EXPECT_EQ(reg.breaker("p")->state, BreakerState::HalfOpen);
    EXPECT_TRUE(reg.allows("p")) << "half-open lets every call through";

    // A failure while half-open (count already at 3) reopens at once and restarts the cooldown.
    clock.advance(milliseconds(5'000));
    // The clock stands at 35,000 ms. The count was not cleared by going half-open, so it rises
    // from 3 to 4 and a single failure is enough to reopen.
    reg.record_failure("p");
    EXPECT_EQ(reg.breaker("p")->state, BreakerState::Open);
    EXPECT_EQ(reg.breaker("p")->consecutive_failures, 4u);
    // The second cooldown runs from 35,000 ms, so 64,999 ms is still refused and 65,000 ms passes.
    // Counted from the first opening, it would have ended long before.
    clock.advance(milliseconds(29'999));
    EXPECT_FALSE(reg.allows("p"));
    clock.advance(milliseconds(1));
    EXPECT_TRUE(reg.allows("p"));

    // A success closes the breaker and clears the count, so opening it again takes three new
    // failures.
    reg.record_success("p");
    EXPECT_EQ(reg.breaker("p")->state, BreakerState::Closed);
    EXPECT_EQ(reg.breaker("p")->consecutive_failures, 0u);
}

// Each registry names its keys for what they are, and says so once per opening: failures of calls
// that were already under way when it opened add nothing to the log; a reopening after the
// cooldown is a new opening.
TEST(CircuitBreakerTest, AnOpeningIsLoggedOnceUnderTheNameOfItsScope) {
    core::ManualClock clock(0);
    ConcurrencyController controller(ConcurrencyOptions{&clock, {}});
    std::string log;
    core::log::install_capture(core::log::Options{"warn", false}, &log);
    // Counts occurrences of the text in the whole log. The search resumes one character after each
    // hit, so the loop moves on and ends.
    auto lines = [&](const std::string& needle) {
        std::size_t n = 0;
        for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
        return n;
    };
    // Three failures open all three; three more (calls under way) keep them open, unlogged.
    for (int i = 0; i < 6; ++i)
        record_call_failure(&controller, "model-7", std::string("prov-1"), std::string("pool-2"));
    // Holds pointers to the controller's own registries, so the same table can be checked again
    // after the clock moves.
    const struct {
        const char* field;
        CircuitBreakerRegistry* registry;
        const char* key;
    } scopes[] = {{"provider=prov-1", &controller.provider_breakers, "prov-1"},
                  {"model=model-7", &controller.model_breakers, "model-7"},
                  {"pool=pool-2", &controller.pool_breakers, "pool-2"}};
    for (const auto& scope : scopes) {
        SCOPED_TRACE(scope.field);
        EXPECT_EQ(scope.registry->breaker(scope.key)->state, BreakerState::Open);
        // Six failures were recorded, but the line carries the count at the moment of opening,
        // which is 3.
        EXPECT_EQ(lines(std::string("circuit breaker opened ") + scope.field + " failures=3"), 1u) << log;
    }
    // The total guards against extra lines that the exact texts above would not match, such as one
    // with failures=4.
    EXPECT_EQ(lines("circuit breaker opened"), 3u) << log;
    EXPECT_EQ(log.find("provider=model-7"), std::string::npos) << log;

    // After the cooldown a call goes through and fails: that opens the breakers again, said once.
    clock.advance(milliseconds(30'000));
    // Lets a call through on each breaker first, as a real call would, so that the next failure
    // counts as a new opening.
    for (const auto& scope : scopes) EXPECT_TRUE(scope.registry->allows(scope.key));
    record_call_failure(&controller, "model-7", std::string("prov-1"), std::string("pool-2"));
    record_call_failure(&controller, "model-7", std::string("prov-1"), std::string("pool-2"));
    // Three lines from the first opening and three from the second. Two failures were recorded per
    // key, but the second found its breaker already open.
    EXPECT_EQ(lines("circuit breaker opened"), 6u) << log;
    // The count goes on across the cooldown: six failures before it and one after make 7. The
    // eighth adds no line.
    EXPECT_EQ(lines("circuit breaker opened model=model-7 failures=7"), 1u) << log;
    core::log::uninstall();
}

// Shows which calls add an entry to a registry: a failure and a check do, a success does not.
TEST(CircuitBreakerTest, SuccessForUnknownKeyCreatesNothingAndKeysAreIndependent) {
    core::ManualClock clock(0);
    CircuitBreakerRegistry reg(milliseconds(30'000), 3, &clock);
    reg.record_success("never");
    // breaker() returns an empty optional for a key the registry does not hold.
    EXPECT_FALSE(reg.breaker("never").has_value());
    for (int i = 0; i < 3; ++i) reg.record_failure("a");
    EXPECT_FALSE(reg.allows("a"));
    EXPECT_TRUE(reg.allows("b"));
    EXPECT_TRUE(reg.breaker("b").has_value()) << "a check creates a closed breaker";
}

// One rate and what it must lead to. The capacity is the rate but at least 1, and the pause is
// 1000 / rate in milliseconds but at least 10: a rate of 0.5 gives 2000, while 200 would give 5
// and is raised to 10.
struct RateCase {
    const char* name;
    double rate;
    double expected_capacity;
    int64_t expected_pause_ms;
};

TEST(RequestRateLimiterTest, CapacityAndPauseFollowTheRate) {
    const RateCase cases[] = {
        {"half per second", 0.5, 1.0, 2000},
        {"two hundred", 200.0, 200.0, 10},
        {"zero counts as 0.1", 0.0, 1.0, 10000},
        {"negative counts as 0.1", -3.0, 1.0, 10000},
        {"ten", 10.0, 10.0, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new clock and limiter per case, since the key "k" is the same in all of them and would
        // carry its tokens over.
        core::ManualClock clock(0);
        RecordingSleeper sleeper{&clock};
        RequestRateLimiter limiter(10.0, &clock, sleeper.make());
        // Drain the full bucket without any pause.
        const int burst = static_cast<int>(c.expected_capacity);
        // The clock moves only when the sleeper runs, so nothing refills during the burst and
        // exactly the capacity can be taken.
        for (int i = 0; i < burst; ++i) ASSERT_TRUE(limiter.acquire("k", c.rate));
        EXPECT_TRUE(sleeper.pauses->empty());
        EXPECT_DOUBLE_EQ(limiter.bucket("k")->capacity, c.expected_capacity);
        // The next one waits; the first pause has the rate's length.
        ASSERT_TRUE(limiter.acquire("k", c.rate));
        ASSERT_FALSE(sleeper.pauses->empty());
        // Only the first pause is compared, so the test does not depend on how many pauses the
        // limiter needs for one token.
        EXPECT_EQ(sleeper.pauses->front(), c.expected_pause_ms);
    }
}

TEST(RequestRateLimiterTest, NonFiniteRateUsesDefaultAndRateChangeCutsTokens) {
    core::ManualClock clock(0);
    RecordingSleeper sleeper{&clock};
    RequestRateLimiter limiter(10.0, &clock, sleeper.make());
    // An infinite rate or a NaN cannot size a bucket, so the limiter falls back to the default
    // given to its constructor, here 10.0.
    ASSERT_TRUE(limiter.acquire("inf", std::numeric_limits<double>::infinity()));
    EXPECT_DOUBLE_EQ(limiter.bucket("inf")->rate, 10.0);
    EXPECT_DOUBLE_EQ(limiter.bucket("inf")->capacity, 10.0);
    ASSERT_TRUE(limiter.acquire("nan", std::nan("")));
    EXPECT_DOUBLE_EQ(limiter.bucket("nan")->rate, 10.0);

    // No time passes between the two calls on "k". The first leaves 10 - 1 = 9 tokens; the second
    // lowers the capacity to 2, which cuts 9 to 2, and takes one, leaving 1.
    ASSERT_TRUE(limiter.acquire("k", 10.0));
    EXPECT_DOUBLE_EQ(limiter.bucket("k")->tokens, 9.0);
    ASSERT_TRUE(limiter.acquire("k", 2.0));
    EXPECT_DOUBLE_EQ(limiter.bucket("k")->capacity, 2.0);
    EXPECT_DOUBLE_EQ(limiter.bucket("k")->tokens, 1.0) << "cut to 2, then one taken";
}

TEST(RequestRateLimiterTest, CancelledWaitReturnsWithoutToken) {
    RequestRateLimiter limiter(10.0);  // real clock and real sleeper
    core::CancellationToken cancel;
    ASSERT_TRUE(limiter.acquire("slow", 0.1, &cancel));  // bucket of 1, now empty
    // The cancellation may arrive before or during the wait below; the result must be false in
    // both cases.
    std::thread canceller([&] { cancel.cancel(); });
    // The next token would take 10 s; the cancellation ends the wait.
    EXPECT_FALSE(limiter.acquire("slow", 0.1, &cancel));
    // A std::thread destroyed while still joinable ends the program, so it is joined before it
    // goes out of scope.
    canceller.join();
}

TEST(ParallelismTest, ZeroMeansOnePermitAndFirstSizeSticks) {
    ParallelismLimiter limiter;
    auto s = limiter.semaphore("k", 0);
    EXPECT_EQ(s->size(), 1u);
    // The semaphore for a key is made once. A later call with another size gets the same object,
    // and its 4 is ignored.
    auto again = limiter.semaphore("k", 4);
    EXPECT_EQ(again.get(), s.get());
    EXPECT_EQ(again->size(), 1u);
    ASSERT_TRUE(s->acquire());
    // The single permit is out, so a non-blocking attempt fails at once instead of waiting.
    EXPECT_FALSE(s->try_acquire());
    s->release();
    EXPECT_TRUE(s->try_acquire());
    s->release();
}

// Four threads make five rounds each through gates whose limit is 0. Taken literally, that limit
// would block every call forever; it counts as 1 instead.
TEST(ParallelismTest, MaxParallelismZeroNeverDeadlocksAcrossCalls) {
    ConcurrencyController cc;
    std::atomic<int> inside{0};
    std::atomic<int> peak{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            for (int round = 0; round < 5; ++round) {
                auto permits = cc.acquire_call_permits(GateKey{"prov", 0}, GateKey{"model", 0}, GateKey{"pool", 0},
                                                       GateKey{"agent", 0});
                // In a thread a failed ASSERT leaves only this lambda, not the test, so the other
                // threads go on and are still joined.
                ASSERT_TRUE(permits.has_value());
                int now = ++inside;
                int seen = peak.load();
                // Raises the peak to now unless another thread has stored a higher value. A failed
                // exchange reloads seen, so the condition is tested again with the current peak.
                while (now > seen && !peak.compare_exchange_weak(seen, now)) {
                }
                // Runs while the permits are still held, as they are returned at the end of the
                // round. Counting down after that could overlap with the next holder and show a
                // false peak of 2.
                --inside;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(peak.load(), 1) << "a limit of 0 serialises the calls through one permit";
    EXPECT_EQ(cc.first_shared_gate.available(), 5u);
    // The 7 has no effect because the calls above already created this semaphore with one permit.
    EXPECT_EQ(cc.agent_permits.semaphore("agent", 7)->available(), 1u);
}

// A gate tells its caller once before it waits (so the caller can store what must be seen while
// it waits), and says nothing when it lets the caller through at once.
TEST(RequestRateLimiterTest, BeforeWaitRunsOnceBeforeTheFirstPauseOnly) {
    core::ManualClock clock(0);
    RecordingSleeper sleeper{&clock};
    RequestRateLimiter limiter(10.0, &clock, sleeper.make());
    std::vector<size_t> pauses_at_call;  // pauses made before each call of before_wait
    auto before_wait = [&] { pauses_at_call.push_back(sleeper.pauses->size()); };
    ASSERT_TRUE(limiter.acquire("k", 0.5, nullptr, before_wait));  // the bucket's one token
    EXPECT_TRUE(pauses_at_call.empty());
    ASSERT_TRUE(limiter.acquire("k", 0.5, nullptr, before_wait));
    // One element with the value 0: the callback ran once, at a time when no pause had been made.
    EXPECT_EQ(pauses_at_call, std::vector<size_t>{0});
    // At 0.5 tokens per second, the single pause of 2000 ms brings exactly the one token needed.
    EXPECT_EQ(sleeper.pauses->size(), 1u);
}

TEST(ParallelismTest, BeforeWaitRunsOnlyForAPermitThatIsTaken) {
    struct Case {
        const char* name;
        bool agent_slot_taken;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"every permit free", false, {}},
        {"agent slot taken", true, {"before_wait", "on_agent_wait"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConcurrencyController cc;
        std::optional<CallPermits> held;
        if (c.agent_slot_taken) {
            // Takes the only slot of agent "a", so the call under test has to wait for it.
            held = cc.acquire_call_permits(std::nullopt, std::nullopt, std::nullopt, GateKey{"a", 1});
            ASSERT_TRUE(held.has_value());
        }
        std::vector<std::string> calls;
        // No cancellation token is passed, so the wait can end only when the slot is freed.
        auto permits = cc.acquire_call_permits(
            std::nullopt, GateKey{"m", 2}, std::nullopt, GateKey{"a", 1}, nullptr,
            [&] {
                calls.push_back("on_agent_wait");
                // The test runs on one thread, so the callback itself must return the slot.
                // Without this the call would wait forever.
                held.reset();  // frees the slot this call waits for
            },
            [&] { calls.push_back("before_wait"); });
        ASSERT_TRUE(permits.has_value());
        EXPECT_EQ(permits->held(), 5u) << "three shared gates, the model permit and the agent slot";
        // Also fixes the order: the general callback runs before the one for the agent slot.
        EXPECT_EQ(calls, c.expected);
    }
}

TEST(ParallelismTest, PermitsTakenPerKeyAndReturnedOnDrop) {
    ConcurrencyController cc;
    {
        auto permits = cc.acquire_call_permits(std::nullopt, GateKey{"m", 2}, std::nullopt, std::nullopt);
        ASSERT_TRUE(permits.has_value());
        EXPECT_EQ(permits->held(), 4u) << "three shared gates and the model permit";
        // A gate without a key is skipped, and no semaphore is created for it.
        EXPECT_EQ(cc.provider_permits.size(), 0u);
        EXPECT_EQ(cc.agent_permits.size(), 0u);
        EXPECT_EQ(cc.model_permits.semaphore("m", 2)->available(), 1u);
        // One of the three permits is out; the block's end returns it.
        EXPECT_EQ(cc.second_shared_gate.available(), 2u);
    }
    EXPECT_EQ(cc.model_permits.semaphore("m", 2)->available(), 2u);
    EXPECT_EQ(cc.first_shared_gate.available(), 5u);
    EXPECT_EQ(cc.second_shared_gate.available(), 3u);
    EXPECT_EQ(cc.third_shared_gate.available(), 5u);
}

TEST(ParallelismTest, SixCallsFivePassFirstGateAtMostThreeTheSecond) {
    ConcurrencyController cc;
    // Hold the third gate entirely so callers pile up behind the second.
    std::vector<std::optional<CallPermits>> held;
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(cc.third_shared_gate.try_acquire());
    std::vector<std::thread> threads;
    core::CancellationToken stop;
    std::atomic<int> finished{0};
    for (int i = 0; i < 6; ++i) {
        threads.emplace_back([&, i] {
            // Each caller has its own provider key, so the provider gate holds nobody back and
            // only the shared gates shape the queue.
            auto p = cc.acquire_call_permits(GateKey{"prov" + std::to_string(i), 2}, std::nullopt, std::nullopt,
                                             std::nullopt, &stop);
            EXPECT_FALSE(p.has_value()) << "cancelled while waiting";
            ++finished;
        });
    }
    // Wait until the gates show the expected occupation: 5 past the first, 3 past the second.
    for (int spin = 0; spin < 2000; ++spin) {
        // Polls for up to 2000 * 5 ms = 10 s, so a slow machine has time to get there and a broken
        // gate fails the checks below instead of hanging.
        if (cc.first_shared_gate.available() == 0 && cc.second_shared_gate.available() == 0) break;
        std::this_thread::sleep_for(milliseconds(5));
    }
    EXPECT_EQ(cc.first_shared_gate.available(), 0u);
    EXPECT_EQ(cc.second_shared_gate.available(), 0u);
    // Five callers are past the first gate and one is before it; of the five, three wait at the
    // third gate and two at the second.
    EXPECT_EQ(finished.load(), 0);
    stop.cancel();
    for (auto& t : threads) t.join();
    EXPECT_EQ(finished.load(), 6);
    EXPECT_EQ(cc.first_shared_gate.available(), 5u) << "a cancelled wait returns what it took";
    EXPECT_EQ(cc.second_shared_gate.available(), 3u);
    // These five permits were taken directly from the gate, so no CallPermits object returns them.
    for (int i = 0; i < 5; ++i) cc.third_shared_gate.release();
}

TEST(CircuitBreakerTest, RetryInCountsDownTheCooldownOfAnOpenBreaker) {
    core::ManualClock clock(0);
    CircuitBreakerRegistry reg(milliseconds(30'000), 3, &clock);
    EXPECT_EQ(reg.retry_in("p"), milliseconds(0)) << "unknown";
    reg.record_failure("p");
    EXPECT_EQ(reg.retry_in("p"), milliseconds(0)) << "closed";
    reg.record_failure("p");
    reg.record_failure("p");
    EXPECT_EQ(reg.retry_in("p"), milliseconds(30'000));
    // 30,000 - 29,001 leaves 999 ms. At the end of the cooldown the answer is 0, the same as for a
    // closed or unknown breaker.
    clock.advance(milliseconds(29'001));
    EXPECT_EQ(reg.retry_in("p"), milliseconds(999));
    clock.advance(milliseconds(999));
    EXPECT_EQ(reg.retry_in("p"), milliseconds(0));
}

TEST(ConcurrencyTest, RecordCallOutcomesTouchTheRightBreakers) {
    core::ManualClock clock(0);
    ConcurrencyController cc(ConcurrencyOptions{&clock, real_gate_sleeper()});
    // No pool is given, so the failures reach the provider and model breakers only.
    for (int i = 0; i < 3; ++i) record_call_failure(&cc, "model", std::string("prov"), std::nullopt);
    EXPECT_FALSE(cc.provider_breakers.allows("prov"));
    EXPECT_FALSE(cc.model_breakers.allows("model"));
    EXPECT_FALSE(cc.pool_breakers.breaker("pool").has_value());
    // The clock has not moved, so it is the success and not the cooldown that closes the two
    // breakers.
    record_call_success(&cc, "model", std::string("prov"), std::string("pool"));
    EXPECT_TRUE(cc.provider_breakers.allows("prov"));
    EXPECT_TRUE(cc.model_breakers.allows("model"));
    EXPECT_FALSE(cc.pool_breakers.breaker("pool").has_value()) << "success adds no breaker";
    record_call_failure(nullptr, "model", std::nullopt, std::nullopt);  // no controller: nothing
}

}  // namespace
}  // namespace kestrune::agent
