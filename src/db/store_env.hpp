// Where the store's writers take new ids and the current time; tests pin both.
#pragma once

#include <cstdint>
#include <string>

#include "core/clock.hpp"
#include "core/uuid.hpp"

namespace kestrune::db {

struct StoreEnv {
    core::IdGenerator* ids = &core::default_ids();
    const core::Clock* clock = &core::system_clock();

    std::string next_id() const { return ids->next_id(); }
    int64_t now_ms() const { return clock->now_ms(); }
};

}  // namespace kestrune::db
