// The memory figures of a live process that the benchmarks read: a field of /proc/<pid>/status
// (VmRSS, VmHWM) and the reset of its peak, so a step's peak can be read alone.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <fstream>
#include <string>

namespace kestrune::bench {

// A field of /proc/<pid>/status in KiB; -1 when the process or the field is gone.
inline int64_t status_kib(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1));
    }
    return -1;
}

// Starts the peak resident size (VmHWM) of the process again from its present resident size.
inline void reset_peak(pid_t pid) {
    std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

}  // namespace kestrune::bench
