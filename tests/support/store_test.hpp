// The base of the store tests: a migrated store in a temporary folder (checked open before each
// test), a manual clock and sequential ids both starting at 1700000000000, and the planting of
// rows the schema would refuse.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "core/clock.hpp"
#include "core/uuid.hpp"
#include "db/pool.hpp"
#include "db/store_env.hpp"
#include "support/background_tasks.hpp"
#include "support/temp_store.hpp"

namespace kestrune::test {

class StoreTest : public ::testing::Test {
protected:
    // Work the test left on the shared task pool (a turn's detached store write) still uses the
    // clock and ids below: it must end before they go.
    ~StoreTest() override { wait_for_background_tasks(); }

    void SetUp() override { ASSERT_TRUE(store_.ok()) << store_.error(); }

    db::Pool& pool() { return store_.pool(); }

    // Runs statements with CHECK constraints off, to plant rows the schema would refuse.
    void plant(const std::string& sql) {
        auto st = exec_without_checks(pool(), sql);
        ASSERT_TRUE(st) << st.error().full_text();
    }

    TempStore store_;
    core::ManualClock clock_{1'700'000'000'000};
    core::SequentialIds ids_{1'700'000'000'000};
    db::StoreEnv env_{&ids_, &clock_};
};

}  // namespace kestrune::test
