// What /proc tells about live processes, for tests that check how children were started and
// that they are gone: the ids of a stat line, and the live members of a process group.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace kestrune::test {

struct ProcStat {
    char state = 0;
    long ppid = 0;
    long pgrp = 0;
    long session = 0;
};

// Reads the fields after the command name of a /proc/<pid>/stat line.
std::optional<ProcStat> parse_proc_stat(const std::string& line);

// Processes of a group that are still alive (zombies excluded: they are dead, only not yet reaped
// by whoever inherited them).
std::vector<pid_t> live_group_members(pid_t pgid);

// Waits up to `limit` for the group to have no live member.
bool group_gone(pid_t pgid, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace kestrune::test
