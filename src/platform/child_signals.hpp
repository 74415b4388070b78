// What a program started by the application finds of signals: every one at its default action and
// none blocked, whatever the application set for itself (it blocks SIGINT and SIGTERM for its
// signal loop, the spawn thread blocks them all, and it may ignore SIGPIPE).
#pragma once

namespace kestrune::platform {

// Called in a new child between the fork and the exec: system calls only.
void reset_signals_for_exec();

}  // namespace kestrune::platform
