#include "support/proc_stat.hpp"

#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace kestrune::test {

std::optional<ProcStat> parse_proc_stat(const std::string& line) {
    // The command name sits in parentheses and may hold anything, spaces and ')' included.
    auto close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    ProcStat stat;
    if (std::sscanf(line.c_str() + close + 1, " %c %ld %ld %ld", &stat.state, &stat.ppid, &stat.pgrp,
                    &stat.session) != 4)
        return std::nullopt;
    return stat;
}

std::vector<pid_t> live_group_members(pid_t pgid) {
    std::vector<pid_t> out;
    DIR* dir = ::opendir("/proc");
    if (!dir) return out;
    while (dirent* e = ::readdir(dir)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') continue;
        std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
        std::string line;
        if (!std::getline(in, line)) continue;
        auto stat = parse_proc_stat(line);
        if (stat && stat->pgrp == pgid && stat->state != 'Z' && stat->state != 'X') out.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(dir);
    return out;
}

bool group_gone(pid_t pgid, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!live_group_members(pgid).empty()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace kestrune::test
