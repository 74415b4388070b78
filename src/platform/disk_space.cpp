#include "platform/disk_space.hpp"

#include <sys/statvfs.h>

#include <limits>

namespace kestrune::platform {

std::optional<uint64_t> free_disk_bytes(const std::filesystem::path& folder) {
    std::filesystem::path probe = folder.empty() ? std::filesystem::path(".") : folder;
    std::error_code ec;
    while (!std::filesystem::exists(probe, ec)) {
        if (!probe.has_relative_path() || probe.parent_path() == probe) return std::nullopt;
        probe = probe.parent_path();
    }
    struct statvfs st{};
    if (::statvfs(probe.c_str(), &st) != 0) return std::nullopt;
    const auto blocks = static_cast<unsigned __int128>(st.f_bavail) * st.f_frsize;
    if (blocks > std::numeric_limits<uint64_t>::max()) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(blocks);
}

}  // namespace kestrune::platform
