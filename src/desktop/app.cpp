#include "desktop/app.hpp"

#include <csignal>
#include <cstdio>
#include <string>
#include <sys/signalfd.h>
#include <unistd.h>

#include "core/log.hpp"

namespace kestrune::desktop {
namespace {
constexpr const char* kTarget = "kestrune_desktop_lib";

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
}  // namespace

int run_app() {
    std::string error;
    if (!core::log::install(core::log::options_from_env(), &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    int sfd = block_exit_signals();
    core::log::info(kTarget, "Kestrune starting", {{"version", "0.1.0"}});
    signalfd_siginfo info{};
    while (sfd >= 0) {
        ssize_t n = ::read(sfd, &info, sizeof info);
        if (n == static_cast<ssize_t>(sizeof info)) break;
    }
    core::log::info(kTarget, "Kestrune exiting", {{"signal", static_cast<int>(info.ssi_signo)}});
    if (sfd >= 0) ::close(sfd);
    return 0;
}

}  // namespace kestrune::desktop
