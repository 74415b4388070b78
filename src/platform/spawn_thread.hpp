// The one thread that starts every child process of the application. A child asks the kernel for a
// signal when its parent dies (PR_SET_PDEATHSIG), so that nothing it runs is left behind when the
// application is killed or crashes; but that "parent" is the thread that forked it, not the
// process: a child forked on a task-pool thread that later ends as idle would be killed while the
// application still runs. This thread lives as long as the process, with every signal blocked.
#pragma once

#include <functional>

namespace kestrune::platform {

// Runs `work` on the spawn thread and returns once it is done (at once on that thread itself).
// `work` forks and must not wait for anything but its own child's start.
void run_on_spawn_thread(const std::function<void()>& work);

}  // namespace kestrune::platform
