/*
 * Follows the server in one of two ways: with a child handle its end is learnt by waiting on it,
 * without one by asking the system about the bare process id. Whether child_ is set picks the path
 * in both exited and stop.
 */
#include "local_models/server_process.hpp"

#include <chrono>

#include "platform/process.hpp"

namespace kestrune::local_models {

namespace {
constexpr std::chrono::milliseconds kAdoptedStopGrace{5000};
}

ServerProcess::ServerProcess(std::unique_ptr<platform::process::Child> child, pid_t pid, std::string program)
    : child_(std::move(child)), pid_(pid), program_(std::move(program)) {}

ServerProcess::~ServerProcess() = default;

std::shared_ptr<ServerProcess> ServerProcess::started(std::unique_ptr<platform::process::Child> child) {
    // The server outlives the app: dropping the handle at exit must not end it.
    child->release();
    // Read before the call below, whose first argument moves child away.
    const pid_t pid = child->pid();
    return std::shared_ptr<ServerProcess>(new ServerProcess(std::move(child), pid, {}));
}

std::shared_ptr<ServerProcess> ServerProcess::adopted(pid_t pid, std::string program) {
    return std::shared_ptr<ServerProcess>(new ServerProcess(nullptr, pid, std::move(program)));
}

bool ServerProcess::exited() {
    if (child_) return child_->try_wait().has_value();
    if (!platform::process::process_running(pid_)) return true;
    // The comparison is exact, so program_ must be spelled the way process_executable reports it.
    return platform::process::process_executable(pid_) != program_;
}

void ServerProcess::stop() {
    if (child_) {
        child_->kill();
        return;
    }
    if (exited()) return;
    platform::process::end_process_group(pid_, kAdoptedStopGrace);
}

}  // namespace kestrune::local_models
