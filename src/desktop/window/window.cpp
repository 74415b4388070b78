#include "desktop/window/window.hpp"

#include <dlfcn.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "core/ignore_error.hpp"
#include "platform/run_mark.hpp"

extern char** environ;

namespace kestrune::desktop {
namespace {
constexpr const char* kNoWindowShellText = "this build has no window shell";
// Beside the executable; the build puts both in one folder.
constexpr const char* kWindowModuleName = "kestrune-window.so";
using CreateFn = Window* (*)(const WindowSetup*, std::string*);
}  // namespace

bool window_size_matches(int physical_width, int physical_height, double scale, LogicalSize target) {
    if (!(scale > 0)) return false;
    return std::abs(physical_width / scale - target.width) < 1.0 &&
           std::abs(physical_height / scale - target.height) < 1.0;
}

core::Status open_with_default_program(const std::string& target) {
    // The target is one argument of xdg-open, never text for a shell.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Children must not inherit the blocked exit signals of this process.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<char*> argv{const_cast<char*>("xdg-open"), const_cast<char*>(target.c_str()), nullptr};
    // What it opens is the user's program, which outlives us: it carries no mark of this run, so
    // the cleanup after a crash never takes it for ours.
    std::vector<char*> envp;
    const std::string mark = std::string(platform::run_mark::kVariable) + "=";
    for (char** e = environ; e != nullptr && *e != nullptr; ++e)
        if (!std::string_view(*e).starts_with(mark)) envp.push_back(*e);
    envp.push_back(nullptr);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, "xdg-open", nullptr, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return core::fail(std::string("cannot start xdg-open: ") + std::strerror(rc));
    // Reap it whenever it ends; the opened program outlives it.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return core::ok();
}

void Window::show_main() {
    core::ignore_error(show(), "window not shown");
    core::ignore_error(unminimize(), "window not restored from minimized");
    core::ignore_error(focus(), "window not focused");
}

bool Window::supported() {
#if KESTRUNE_HAVE_WINDOW
    return true;
#else
    return false;
#endif
}

core::Result<std::unique_ptr<Window>> Window::create(const WindowSetup& setup) {
    if (!supported()) return core::fail(kNoWindowShellText);
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return core::fail("cannot find the window module: " + ec.message());
    const std::string module = (exe.parent_path() / kWindowModuleName).string();
    // Loaded once and kept for the life of the process: the window's code runs until exit.
    void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return core::fail(std::string("cannot load the window module: ") + ::dlerror());
    auto create = reinterpret_cast<CreateFn>(::dlsym(handle, "kestrune_window_create"));
    if (!create) return core::fail(std::string("cannot load the window module: ") + ::dlerror());
    std::string error;
    Window* window = create(&setup, &error);
    if (!window) return core::fail(error);
    return std::unique_ptr<Window>(window);
}

}  // namespace kestrune::desktop
