#include <cstdio>
#include <cstdlib>

#include "desktop/app.hpp"
#include "desktop/command_line.hpp"
#include "platform/run_mark.hpp"

int main(int argc, char** argv) {
    // --help and --version answer before anything is set up; any other argument is refused.
    if (const auto early = kestrune::desktop::answer_command_line(argc, argv); early.exit) {
        std::fflush(nullptr);
        return early.code;
    }
    // Everything this run starts carries its mark, the keepers forked from this process too.
    kestrune::platform::run_mark::take_on(argv);
    const int code = kestrune::desktop::run_app();
    // Everything of ours is closed and flushed by now. The libraries the window loaded keep
    // threads of their own that may still be running while static objects are torn down, which
    // can crash an exit that was already complete; leave without that teardown.
    std::fflush(nullptr);
    std::_Exit(code);
}
