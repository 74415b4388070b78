#include "desktop/app.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <poll.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "desktop/bridge.hpp"
#include "desktop/commands/registry.hpp"
#include "desktop/dispatcher.hpp"
#include "desktop/event_bus.hpp"
#include "desktop/setup.hpp"
#include "desktop/single_instance.hpp"
#include "desktop/state.hpp"
#include "desktop/web_assets.hpp"

namespace kestrune::desktop {
namespace {
constexpr const char* kAppLogTarget = "kestrune_desktop_lib";
constexpr const char* kAppIdentifier = "com.kestrune.desktop";
// How long running commands get to finish once the application is asked to exit.
constexpr std::chrono::milliseconds kCommandDrainLimit{5000};

// Blocks SIGINT/SIGTERM for every thread started after this point, so the signalfd loop is the
// only place they arrive.
int block_exit_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return signalfd(-1, &set, SFD_CLOEXEC);
}

std::string env_text(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

std::filesystem::path home_folder() {
    std::string home = env_text("HOME");
    if (!home.empty()) return home;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return {};
}

// $XDG_DATA_HOME/com.kestrune.desktop, by default ~/.local/share/com.kestrune.desktop.
std::filesystem::path app_data_folder(const std::filesystem::path& home) {
    std::filesystem::path base = env_text("XDG_DATA_HOME");
    if (base.empty() || !base.is_absolute()) {
        if (home.empty()) return {};
        base = home / ".local" / "share";
    }
    return base / kAppIdentifier;
}

bool wants_headless() {
    if (env_text("KESTRUNE_HEADLESS") == "1") return true;
    return env_text("DISPLAY").empty() && env_text("WAYLAND_DISPLAY").empty();
}

std::optional<uint16_t> port_from_env(bool* invalid) {
    const char* raw = std::getenv("KESTRUNE_PORT");
    *invalid = false;
    if (!raw) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(raw, &end, 10);
    if (errno != 0 || end == raw || *end != '\0' || v < 0 || v > 65535) {
        *invalid = true;
        return std::nullopt;
    }
    return static_cast<uint16_t>(v);
}
}  // namespace

int run_app() {
    std::string error;
    if (!core::log::install(core::log::options_from_env(), &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    const int signal_fd = block_exit_signals();
    const int quit_fd = ::eventfd(0, EFD_CLOEXEC);
    core::log::info(kAppLogTarget, "Kestrune starting", {{"version", "0.1.0"}});

    const auto home = home_folder();
    const auto app_data = app_data_folder(home);
    std::error_code ec;
    if (app_data.empty() || (std::filesystem::create_directories(app_data, ec), ec)) {
        std::fprintf(stderr, "failed to resolve app data dir\n");
        return 1;
    }
    ::chmod(app_data.c_str(), 0700);

    // Single instance, before anything touches the data root.
    std::filesystem::path runtime_dir = env_text("XDG_RUNTIME_DIR");
    if (!runtime_dir.empty() && !std::filesystem::is_directory(runtime_dir, ec)) runtime_dir.clear();
    SingleInstance::Handover handover;
    handover.cwd = std::filesystem::current_path(ec).string();
    SingleInstance::Role role = SingleInstance::Role::primary;
    auto instance = SingleInstance::acquire(
        app_data, runtime_dir, handover,
        [](const SingleInstance::Handover&) {
            // Headless there is no window to show; the request is only noted.
            core::log::info(kAppLogTarget, "Another launch asked to show the window");
        },
        &role);
    if (!instance) {
        std::fprintf(stderr, "%s\n", instance.error().full_text().c_str());
        return 1;
    }
    if (role == SingleInstance::Role::handed_over) {
        core::log::info(kAppLogTarget, "Kestrune is already running; asked it to show its window");
        return 0;
    }

    if (!wants_headless())
        core::log::info(kAppLogTarget, "No window shell in this build; running headless");

    // Start-up settles the data root, the configuration and the store; the bridge starts only
    // after it, so no command runs before the state is complete.
    auto setup = setup_app(SetupEnv{home, app_data});
    if (!setup) {
        core::log::error(kAppLogTarget, "start-up failed", {{"error", setup.error().full_text()}});
        std::fprintf(stderr, "%s\n", setup.error().full_text().c_str());
        return 1;
    }
    AppState& state = **setup;
    EventBus events;
    Dispatcher dispatcher(state, events, nullptr);
    CommandHooks hooks;
    hooks.request_exit = [quit_fd](int) {
        uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(quit_fd, &one, sizeof one);
    };
    register_commands(dispatcher, hooks);

    BridgeOptions options;
    bool bad_port = false;
    options.port = port_from_env(&bad_port);
    if (bad_port) {
        std::fprintf(stderr, "KESTRUNE_PORT must be a port number (0 to 65535)\n");
        return 1;
    }
    options.app_data_dir = app_data;
    options.home_dir = home.string();
    std::unique_ptr<DirectoryAssets> disk_assets;
    if (auto web_dir = env_text("KESTRUNE_WEB_DIR"); !web_dir.empty()) {
        disk_assets = std::make_unique<DirectoryAssets>(web_dir);
        options.assets = disk_assets.get();
        core::log::info(kAppLogTarget, "Serving the interface from disk", {{"dir", web_dir}});
    }
    Bridge bridge(dispatcher, events, options);
    if (auto started = bridge.start(); !started) {
        std::fprintf(stderr, "error while running Kestrune application: %s\n", started.error().full_text().c_str());
        return 1;
    }
    std::printf("Kestrune is running at %s\n", bridge.address().c_str());
    std::fflush(stdout);

    int signal_number = 0;
    while (true) {
        pollfd fds[2] = {{signal_fd, POLLIN, 0}, {quit_fd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo info{};
            if (::read(signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                signal_number = static_cast<int>(info.ssi_signo);
                break;
            }
        }
        if (fds[1].revents & POLLIN) break;
    }
    core::log::info(kAppLogTarget, "Kestrune exiting", {{"signal", signal_number}});

    // Stop taking commands and cancel the running ones, then close the event streams and the server.
    if (!dispatcher.shutdown(kCommandDrainLimit))
        core::log::warn(kAppLogTarget, "Commands still running at exit", {{"count", static_cast<unsigned long>(dispatcher.in_flight())}});
    bridge.stop();
    finish_app(state);  // a clean exit: removes running.marker
    instance->reset();  // releases the single-instance socket and lock
    if (signal_fd >= 0) ::close(signal_fd);
    if (quit_fd >= 0) ::close(quit_fd);
    return 0;
}

}  // namespace kestrune::desktop
