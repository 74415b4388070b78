#include "desktop/file_replace.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace kestrune::desktop {
namespace file_replace_detail {
core::Error file_error(int err) { return core::Error(std::generic_category().message(err), err).with_kind("io"); }
}  // namespace file_replace_detail

core::Status write_file_synced(const std::filesystem::path& path, std::string_view bytes) {
    using file_replace_detail::file_error;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return core::fail(file_error(errno));
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return core::fail(file_error(err));
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) {
        int err = errno;
        ::close(fd);
        return core::fail(file_error(err));
    }
    if (::close(fd) != 0) return core::fail(file_error(errno));
    return core::ok();
}

std::filesystem::path json_tmp_path(const std::filesystem::path& target) {
    auto tmp = target;
    tmp.replace_extension("json.tmp");
    return tmp;
}

core::Status replace_file_via_json_tmp(const std::filesystem::path& target, std::string_view bytes,
                                       TempOnFailedRename on_failure) {
    const auto tmp = json_tmp_path(target);
    TRY(write_file_synced(tmp, bytes));
    std::error_code ec;
    std::filesystem::rename(tmp, target, ec);
    if (ec) {
        if (on_failure == TempOnFailedRename::remove) {
            std::error_code ignored;
            std::filesystem::remove(tmp, ignored);
        }
        return core::fail(core::Error(ec.message(), ec.value()).with_kind("io"));
    }
    return core::ok();
}

}  // namespace kestrune::desktop
