// The writes through a fixed temporary sibling and the synced whole-file write under them. They
// need only the standard library and core's Result (header-only), so the window module, which
// links none of our libraries, compiles this file into itself.
#include "platform/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace kestrune::platform {
namespace atomic_file_detail {

// 0 when every byte went out, else the errno of the failed write.
int write_all_or_errno(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t put = ::write(fd, bytes.data(), bytes.size());
        if (put < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        bytes.remove_prefix(static_cast<std::size_t>(put));
    }
    return 0;
}

// The system's message alone (no "(os error N)"), with the code: the form the synced writes report.
core::Error file_error(int err) {
    return core::Error(std::generic_category().message(err), err).with_kind("io");
}

}  // namespace atomic_file_detail

core::Status write_file_synced(const std::filesystem::path& path, std::string_view bytes) {
    using atomic_file_detail::file_error;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return core::fail(file_error(errno));
    int err = ::fchmod(fd, 0600) != 0 ? errno : 0;
    if (err == 0) err = atomic_file_detail::write_all_or_errno(fd, bytes);
    if (err == 0 && ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err != 0) return core::fail(file_error(err));
    return core::ok();
}

std::filesystem::path json_tmp_path(const std::filesystem::path& target) {
    auto tmp = target;
    tmp.replace_extension("json.tmp");
    return tmp;
}

std::expected<void, ReplaceFailure> replace_file_via(const std::filesystem::path& temp,
                                                     const std::filesystem::path& target, std::string_view bytes,
                                                     TempOnFailedRename on_failure) {
    if (auto written = write_file_synced(temp, bytes); !written)
        return std::unexpected(ReplaceFailure{ReplaceStep::write, std::move(written).error()});
    std::error_code ec;
    std::filesystem::rename(temp, target, ec);
    if (ec) {
        if (on_failure == TempOnFailedRename::remove) {
            std::error_code ignored;  // the rename's failure is the one reported
            std::filesystem::remove(temp, ignored);
        }
        return std::unexpected(
            ReplaceFailure{ReplaceStep::rename, core::Error(ec.message(), ec.value()).with_kind("io")});
    }
    return {};
}

core::Status replace_file_via_json_tmp(const std::filesystem::path& target, std::string_view bytes,
                                       TempOnFailedRename on_failure) {
    auto replaced = replace_file_via(json_tmp_path(target), target, bytes, on_failure);
    if (!replaced) return std::unexpected(std::move(replaced.error().error));
    return core::ok();
}

}  // namespace kestrune::platform
