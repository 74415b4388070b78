// The mark of one run of the application: a random value, new at every start, in the environment
// of the application itself and so of everything it starts (keepers, MCP servers, terminals,
// tools) and of what those start in turn, whatever group or session they move to. A run that
// ends without ending its children leaves the mark in a record for the next start, which ends
// the processes of the same user still carrying it: the mark, never a process id, a group or a
// start time, tells what was ours. A program meant to outlive the application (the local model
// server, what the desktop opens for the user) is started without it.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace kestrune::platform::run_mark {

inline constexpr std::string_view kVariable = "KESTRUNE_RUN";

// First thing in main: gives this process a mark of its own. A process forked without a new
// program (a keeper) shows the environment its process image was started with, so the mark must
// be in that one: the program is started again, the same arguments and descriptors, with the mark
// added (and one it inherited, say from a terminal of another run, replaced). Returns in the
// started-again process, or at once when the mark cannot be given that way (it is then only set
// for what this process starts).
void take_on(char** argv);

// This run's value and its environment entry "KESTRUNE_RUN=<value>"; empty before take_on.
const std::string& value();
const std::string& entry();

// Whether `text` has the form of a mark (the form take_on gives).
bool well_formed(std::string_view text);

// The kernel's id of the current boot (a process of an earlier boot is gone); empty when unknown.
std::string boot_id();

struct Ended {
    // Processes signalled.
    std::size_t count = 0;
    // False when some marked process was still there at the end (one stuck in the kernel).
    bool all_gone = true;
};
// Ends (SIGKILL) every process of this user, this one aside, whose environment holds the mark
// `value`, again until none is found, and waits up to `limit` for them to go. A process whose
// real or effective user is another, or whose environment cannot be read, is left alone.
Ended end_marked(std::string_view value, std::chrono::milliseconds limit);

}  // namespace kestrune::platform::run_mark
