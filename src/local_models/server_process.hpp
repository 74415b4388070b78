// The process of the local model server: one the app started (a child it lets go, so it outlives
// the app) or one an earlier run left running that this run adopted (known only by its id and its
// program, which is checked again before every signal so a reused id is never hit).
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

namespace kestrune::platform::process {
class Child;
}

namespace kestrune::local_models {

class ServerProcess {
public:
    static std::shared_ptr<ServerProcess> started(std::unique_ptr<platform::process::Child> child);
    static std::shared_ptr<ServerProcess> adopted(pid_t pid, std::string program);
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Whether the server has ended (an adopted one also when its id now runs another program).
    bool exited();
    // Ends the server's process group and, for our own child, reaps it. Does nothing once ended.
    void stop();

private:
    ServerProcess(std::unique_ptr<platform::process::Child> child, pid_t pid, std::string program);
    std::unique_ptr<platform::process::Child> child_;
    pid_t pid_;
    std::string program_;
};

}  // namespace kestrune::local_models
