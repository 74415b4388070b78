// Single instance per user and app-data folder: a UNIX socket (mode 0600) in $XDG_RUNTIME_DIR
// (else the app-data folder) named after a hash of the app-data folder, guarded by flock on a
// lock file beside it. The first launch owns the socket; a later launch asks it to show its
// window and ends before touching the data root.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/result.hpp"

namespace kestrune::desktop {

class SingleInstance {
public:
    // What a later launch handed over: its arguments, working directory and the desktop's
    // activation token of its launch (XDG_ACTIVATION_TOKEN or DESKTOP_STARTUP_ID; empty: none).
    struct Handover {
        std::vector<std::string> args;
        std::string cwd;
        std::string activation_token;
    };
    // Answers the address the running instance serves its interface at, for the later launch.
    using OnSecondInstance = std::function<std::string(const Handover&)>;

    enum class Role { primary, handed_over };

    // Becomes the primary instance, or hands `handover` to the running one (Role::handed_over,
    // with the running one's address in `running_address`; the caller then exits). A stale
    // socket, left by an instance that died, is replaced.
    static core::Result<std::unique_ptr<SingleInstance>> acquire(const std::filesystem::path& app_data_dir,
                                                                const std::filesystem::path& runtime_dir,
                                                                const Handover& handover, OnSecondInstance on_second,
                                                                Role* role, std::string* running_address);
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    const std::filesystem::path& socket_path() const { return socket_path_; }

    // Where the socket of an app-data folder lives.
    static std::filesystem::path socket_path_for(const std::filesystem::path& app_data_dir,
                                                 const std::filesystem::path& runtime_dir);

private:
    SingleInstance() = default;
    void serve();

    std::filesystem::path socket_path_;
    std::filesystem::path lock_path_;
    int lock_fd_ = -1;
    int listen_fd_ = -1;
    int wake_fd_ = -1;
    OnSecondInstance on_second_;
    std::thread thread_;
};

}  // namespace kestrune::desktop
