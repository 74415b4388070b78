// The frame of command bodies that do file, git or process work: the work runs as one task of the
// runtime's blocking pool and the command waits for it. A task that throws, or that never runs
// because the pool is shutting down, becomes the command's error text. Callers include the full
// JSON header.
#pragma once

#include <exception>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"
#include "core/thread_pools.hpp"
#include "desktop/error_text.hpp"

namespace kestrune::desktop {

template <class F>
core::Result<nlohmann::json> on_blocking_pool(F&& work) {
    try {
        auto future = core::runtime::blocking().submit(std::forward<F>(work));
        return future.get();
    } catch (const std::exception& e) {
        return core::fail(command_error(core::Error(e.what())));
    }
}

}  // namespace kestrune::desktop
