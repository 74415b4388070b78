#include "desktop/command_line.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "core/app_version.hpp"

namespace kestrune::desktop {

CommandLine parse_command_line(const std::vector<std::string_view>& args) {
    CommandLine line;
    if (args.empty()) return line;
    const std::string_view first = args.front();
    if (args.size() == 1 && (first == "--help" || first == "-h")) {
        line.action = CommandLine::Action::help;
        return line;
    }
    if (args.size() == 1 && first == "--version") {
        line.action = CommandLine::Action::version;
        return line;
    }
    line.action = CommandLine::Action::bad;
    const bool known = first == "--help" || first == "-h" || first == "--version";
    std::string_view culprit = known ? args[1] : first;
    line.error = fmt::format("kestrune: {} '{}' (see kestrune --help)",
                             culprit.starts_with('-') ? "unknown option" : "unexpected argument", culprit);
    return line;
}

std::string usage_text() {
    return fmt::format(
        "Usage: kestrune [--help | --version]\n"
        "\n"
        "Kestrune, a desktop client in which several AI agents work together (version {}).\n"
        "Started without arguments it opens its window, or with no display prints the address of\n"
        "its interface for a browser. Only one instance runs per user: a second start shows the\n"
        "running one's window and exits.\n"
        "\n"
        "Options:\n"
        "  -h, --help     print this help and exit\n"
        "      --version  print the version and exit\n"
        "\n"
        "Environment:\n"
        "  KESTRUNE_HEADLESS=1     run without a window even when a display is there\n"
        "  DISPLAY, WAYLAND_DISPLAY  the display to open the window on (neither set: headless)\n"
        "  KESTRUNE_PORT           the loopback port of the interface (0: any free port; by\n"
        "                          default the one of the last run)\n"
        "  SPDLOG_LEVEL            the log filter, for example info,kestrune_db=debug (default\n"
        "                          info,zuv=debug)\n"
        "  NO_COLOR                when not empty, log lines carry no colour codes\n"
        "  KESTRUNE_HUB_URL        the model hub that model downloads come from (default\n"
        "                          https://huggingface.co)\n"
        "  KESTRUNE_RELEASES_URL   the release API of the local runtime's online install (default\n"
        "                          https://api.github.com)\n"
        "  KESTRUNE_WEB_DIR        serve the interface from this folder instead of the built-in one\n"
        "                          (for developing the interface)\n"
        "  HOME                    the home folder; the data folder is ~/.Kestrune\n"
        "  XDG_DATA_HOME           the application folder's parent (default ~/.local/share)\n"
        "  XDG_STATE_HOME          the log folder's parent (default ~/.local/state; the log is\n"
        "                          kestrune/kestrune.log there)\n"
        "  XDG_RUNTIME_DIR         the folder of the single-instance socket and the tray icon\n"
        "  DBUS_SESSION_BUS_ADDRESS  the session bus whose keyring (Secret Service) keeps the key\n"
        "                          that encrypts stored API keys\n"
        "  SHELL                   the shell that terminals run (default /bin/bash)\n"
        "  PATH                    where git, gh, xdg-open and other programs are looked up\n"
        "  LD_LIBRARY_PATH         passed on to the local model server, after its runtime folder\n",
        core::kAppVersion);
}

std::string version_text() {
    return fmt::format("Kestrune {}", core::kAppVersion);
}

EarlyExit answer_command_line(int argc, char** argv) {
    std::vector<std::string_view> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    const CommandLine line = parse_command_line(args);
    switch (line.action) {
        case CommandLine::Action::run:
            return {};
        case CommandLine::Action::help:
            std::fputs(usage_text().c_str(), stdout);
            return {true, 0};
        case CommandLine::Action::version:
            std::printf("%s\n", version_text().c_str());
            return {true, 0};
        case CommandLine::Action::bad:
            std::fprintf(stderr, "%s\n", line.error.c_str());
            return {true, kUsageErrorExit};
    }
    return {};
}

}  // namespace kestrune::desktop
