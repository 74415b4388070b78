// Starts the real kestrune binary headless with temporary HOME, XDG_DATA_HOME and
// XDG_RUNTIME_DIR, reads its address line and ends its process group.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <condition_variable>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kestrune::test {

struct AppRunOptions {
    // The folder holding home/, data/ and run/; shared between launches to test reuse.
    std::filesystem::path root;
    std::map<std::string, std::string> env;  // extra or overriding variables
    bool wait_for_address = true;
};

class AppRunner {
public:
    explicit AppRunner(AppRunOptions options);
    ~AppRunner();
    AppRunner(const AppRunner&) = delete;
    AppRunner& operator=(const AppRunner&) = delete;

    static std::filesystem::path binary();

    bool started() const { return port_ != 0; }
    uint16_t port() const { return port_; }
    const std::string& token() const { return token_; }
    const std::string& address() const { return address_; }
    // Everything the process wrote on stdout/stderr so far.
    std::string output() const;
    // Sends a signal to the process group.
    void signal(int sig);
    // Waits for the process to end; nullopt when it did not within the limit.
    std::optional<int> wait_exit(std::chrono::milliseconds limit);

private:
    void read_output();

    int pid_ = -1;
    int out_fd_ = -1;
    std::thread reader_;
    mutable std::mutex mu_;
    std::condition_variable changed_;
    std::string output_;
    bool eof_ = false;
    std::optional<int> exit_code_;
    uint16_t port_ = 0;
    std::string token_;
    std::string address_;
};

}  // namespace kestrune::test
