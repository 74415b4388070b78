// AppProcess: the real kestrune binary started headless for end-to-end tests, with its own
// temporary HOME, XDG_DATA_HOME and XDG_RUNTIME_DIR, on a free port; it reads the address line the
// binary prints, calls commands over the bridge, and ends the process group when it goes away.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace kestrune::test {

class TempDir;

struct AppProcessOptions {
    // The binary; empty: the KESTRUNE_BIN environment variable.
    std::string binary;
    std::vector<std::string> args;
    // Added to (or replacing in) the child's environment after the fixed variables.
    std::map<std::string, std::string> env;
    // Left out of the child's environment (e.g. KESTRUNE_PORT, so the recorded port is used).
    std::vector<std::string> env_remove;
    // Reuse a root made earlier (a restart of the same installation); empty: a fresh temporary one,
    // removed with the AppProcess. It holds home/, data/ and run/.
    std::filesystem::path root;
    // How long to wait for the address line.
    std::chrono::milliseconds start_limit{30000};
    // False for a launch that is expected to hand over to a running instance and exit without
    // printing an address: start() then returns once the process runs.
    bool wait_for_address = true;
};

struct AppReply {
    int status = 0;
    std::string body;
};

class AppProcess {
public:
    // Starts the binary and waits for "Kestrune is running at http://127.0.0.1:PORT/?token=T". Fails
    // with the process output when the line does not come within the limit or the process exits.
    // Without wait_for_address it returns at once; port() is then 0.
    static core::Result<std::unique_ptr<AppProcess>> start(AppProcessOptions options = {});
    ~AppProcess();
    AppProcess(const AppProcess&) = delete;
    AppProcess& operator=(const AppProcess&) = delete;

    uint16_t port() const { return port_; }
    const std::string& token() const { return token_; }
    const std::string& base_url() const { return base_url_; }  // "http://127.0.0.1:PORT"
    const std::string& address_line() const { return address_line_; }
    // The tokenised address as the line announces it: "http://127.0.0.1:PORT/?token=T".
    std::string address() const;
    pid_t pid() const;

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path home() const { return root_ / "home"; }
    std::filesystem::path data_root() const { return home() / ".Kestrune"; }
    std::filesystem::path app_data_dir() const { return root_ / "data" / "com.kestrune.desktop"; }
    std::filesystem::path runtime_dir() const { return root_ / "run"; }

    // POST /invoke/<command> with the JSON argument text and the bearer token.
    core::Result<AppReply> invoke(std::string_view command, std::string_view args_json = "{}",
                                  std::chrono::milliseconds limit = std::chrono::milliseconds(60000)) const;
    // Plain requests with the bearer token (extra headers may be added).
    core::Result<AppReply> get(std::string_view path,
                               const std::vector<std::pair<std::string, std::string>>& headers = {}) const;
    core::Result<AppReply> post(std::string_view path, std::string_view body,
                                const std::vector<std::pair<std::string, std::string>>& headers = {}) const;

    // Everything the process wrote to stdout and stderr so far.
    std::string output() const;
    // What it wrote to stdout alone.
    std::string standard_output() const;
    // Sends SIGTERM to the group and waits for the exit (SIGKILL after `limit`); the exit code
    // (128 + signal when killed). Later calls return the same code. Once it returns, output()
    // holds everything the process wrote.
    int stop(std::chrono::milliseconds limit = std::chrono::milliseconds(10000));
    // True while the process has not exited.
    bool running();
    // Sends a signal to the process group.
    void signal(int signal_number);
    // Waits for the process to exit by itself; its code, or nothing when it still runs after
    // `limit`. With a code, output() holds everything the process wrote: its pipes have been read
    // to their end.
    std::optional<int> wait_exit(std::chrono::milliseconds limit);

    struct Impl;

private:
    AppProcess();
    std::unique_ptr<Impl> impl_;
    std::unique_ptr<TempDir> temp_;
    std::filesystem::path root_;
    uint16_t port_ = 0;
    std::string token_;
    std::string base_url_;
    std::string address_line_;
};

}  // namespace kestrune::test
