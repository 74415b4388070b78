// Space of the file system that holds a folder: what an unprivileged user may still use, and the
// used and free figures of the drive.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace kestrune::platform {

// Bytes available to the user on the file system of `folder` (statvfs: available blocks times
// the fragment size). A folder that does not exist yet is measured at its nearest existing
// parent, where it would be made. Absent when the system cannot tell.
std::optional<uint64_t> free_disk_bytes(const std::filesystem::path& folder);

// The drive of `folder` (measured like free_disk_bytes): used = (blocks - free blocks) x fragment
// size, free = available blocks x fragment size, each saturating at the 64-bit maximum.
struct DiskUsage {
    uint64_t used = 0;
    uint64_t free = 0;
};
std::optional<DiskUsage> disk_usage(const std::filesystem::path& folder);

}  // namespace kestrune::platform
