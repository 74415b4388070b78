// Free space of the file system that holds a folder, as an unprivileged user may use it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace kestrune::platform {

// Bytes available to the user on the file system of `folder` (statvfs: available blocks times
// the fragment size). A folder that does not exist yet is measured at its nearest existing
// parent, where it would be made. Absent when the system cannot tell.
std::optional<uint64_t> free_disk_bytes(const std::filesystem::path& folder);

}  // namespace kestrune::platform
