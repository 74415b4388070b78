/*
 * Looks for a folder that exists, asks statvfs about its file system and turns block counts into
 * bytes; a failed probe reaches the caller as an absent value.
 */
#include "platform/disk_space.hpp"

#include <sys/statvfs.h>

#include <limits>

namespace kestrune::platform {
namespace disk_space_detail {

// statvfs of the folder, or of its nearest existing parent when it does not exist yet.
std::optional<struct statvfs> probe(const std::filesystem::path& folder) {
    std::filesystem::path at = folder.empty() ? std::filesystem::path(".") : folder;
    std::error_code ec;
    // Each round drops the last component: with only /data present, /data/a/b is measured at /data
    // after two rounds.
    while (!std::filesystem::exists(at, ec)) {
        if (!at.has_relative_path() || at.parent_path() == at) return std::nullopt;
        at = at.parent_path();
    }
    struct statvfs st{};
    if (::statvfs(at.c_str(), &st) != 0) return std::nullopt;
    return st;
}

uint64_t bytes(unsigned long long blocks, unsigned long fragment) {
    // The 128-bit product of two 64-bit factors cannot wrap, so the comparison sees the true
    // total.
    const auto total = static_cast<unsigned __int128>(blocks) * fragment;
    if (total > std::numeric_limits<uint64_t>::max()) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(total);
}

}  // namespace disk_space_detail

std::optional<uint64_t> free_disk_bytes(const std::filesystem::path& folder) {
    const auto st = disk_space_detail::probe(folder);
    if (!st) return std::nullopt;
    return disk_space_detail::bytes(st->f_bavail, st->f_frsize);
}

std::optional<DiskUsage> disk_usage(const std::filesystem::path& folder) {
    const auto st = disk_space_detail::probe(folder);
    if (!st) return std::nullopt;
    // Free blocks include those reserved for root, available ones do not: 1000 blocks, 300 free
    // and 250 available give 700 used and 250 free.
    const auto used_blocks = st->f_blocks >= st->f_bfree ? st->f_blocks - st->f_bfree : 0;
    return DiskUsage{disk_space_detail::bytes(used_blocks, st->f_frsize),
                     disk_space_detail::bytes(st->f_bavail, st->f_frsize)};
}

}  // namespace kestrune::platform
