// Waiting for the shared task pool to run dry, for fixtures whose objects the tasks a test
// started (and does not wait for itself) still use.
#pragma once

#include <chrono>

namespace kestrune::test {

// Waits until no task is queued or running on core::runtime::tasks(), up to `limit`; gives whether
// the pool went quiet.
bool wait_for_background_tasks(std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace kestrune::test
