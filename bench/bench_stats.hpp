// Figures the yardstick benchmarks share: the median of interleaved rounds, the spread of the
// ratios of paired rounds, and the process's own resident sizes (the current one and the peak,
// which can be started anew before a step).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::bench {

// The median of the rounds' figures (the mean of the middle two for an even count); 0 for none.
inline double median(std::vector<double> values) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    return (values[(values.size() - 1) / 2] + values[values.size() / 2]) / 2;
}

// The value below which a share `q` (0 to 1) of the figures lie, between neighbours where it falls
// between two; 0 for none.
inline double quantile(std::vector<double> values, double q) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    const double at = q * static_cast<double>(values.size() - 1);
    const auto below = static_cast<std::size_t>(at);
    const std::size_t above = std::min(below + 1, values.size() - 1);
    return values[below] + (values[above] - values[below]) * (at - static_cast<double>(below));
}

// Round i of `ours` over round i of `theirs` (rounds run in pairs, one right after the other), for
// the spread of a ratio on a machine whose load moves between pairs; rounds without a partner or
// with a zero partner are left out.
inline std::vector<double> paired_ratios(const std::vector<double>& ours, const std::vector<double>& theirs) {
    std::vector<double> out;
    for (std::size_t i = 0; i < ours.size() && i < theirs.size(); ++i)
        if (theirs[i] > 0) out.push_back(ours[i] / theirs[i]);
    return out;
}

// "VmRSS" or "VmHWM" (the peak) of this process, in bytes; -1 when unreadable.
inline int64_t proc_status_bytes(std::string_view key) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':')
            return std::atoll(line.c_str() + key.size() + 1) * 1024;
    }
    return -1;
}

// Starts a new peak at the current resident size; false when the kernel refuses.
inline bool reset_peak() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    out.flush();
    return static_cast<bool>(out);
}

}  // namespace kestrune::bench
