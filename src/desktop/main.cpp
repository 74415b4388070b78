#include <cstdio>
#include <cstdlib>

#include "desktop/app.hpp"

int main() {
    const int code = kestrune::desktop::run_app();
    // Everything of ours is closed and flushed by now. The libraries the window loaded keep
    // threads of their own that may still be running while static objects are torn down, which
    // can crash an exit that was already complete; leave without that teardown.
    std::fflush(nullptr);
    std::_Exit(code);
}
