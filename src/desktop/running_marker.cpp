#include "desktop/running_marker.hpp"

#include <cerrno>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "core/log.hpp"
#include "platform/process.hpp"

namespace kestrune::desktop {
namespace running_marker_detail {
constexpr std::string_view kTarget = "kestrune_desktop_lib";

// Writes (creating or replacing) the marker; gives the errno of the failure, or 0.
int write_marker(const std::filesystem::path& path, const std::string& content) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    std::size_t done = 0;
    while (done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return err;
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) return errno;
    return 0;
}
}  // namespace running_marker_detail

bool mark_running(const std::filesystem::path& data_root) {
    const auto path = data_root / kRunningMarkerName;
    std::error_code ec;
    const bool left_behind = std::filesystem::is_regular_file(path, ec);
    const std::string content = "pid=" + std::to_string(::getpid()) + "\n";
    if (int err = running_marker_detail::write_marker(path, content); err != 0) {
        core::log::warn(running_marker_detail::kTarget, kMarkerWriteFailedLog,
                        {{"error", std::generic_category().message(err)}});
        return false;
    }
    if (left_behind) core::log::warn(running_marker_detail::kTarget, kUncleanExitLog);
    return left_behind;
}

void clear_running_marker(const std::filesystem::path& data_root) {
    if (data_root.empty()) return;
    std::error_code ec;
    std::filesystem::remove(data_root / kRunningMarkerName, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
        core::log::warn(running_marker_detail::kTarget, kMarkerClearFailedLog, {{"error", ec.message()}});
}

void take_over_keeper_groups(const std::filesystem::path& data_root) {
    const std::string path = (data_root / kKeeperGroupsName).string();
    if (const auto ended = platform::process::end_noted_groups(path); ended > 0)
        core::log::warn(running_marker_detail::kTarget, "ended processes the previous run left running",
                        {{"count", static_cast<unsigned long>(ended)}});
    platform::process::note_keeper_groups_in(path);
}

void clear_keeper_groups(const std::filesystem::path& data_root) {
    if (data_root.empty()) return;
    platform::process::note_keeper_groups_in("");
    std::error_code ec;
    std::filesystem::remove(data_root / kKeeperGroupsName, ec);
}

}  // namespace kestrune::desktop
