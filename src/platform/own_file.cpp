#include "platform/own_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/atomic_file.hpp"
#include "platform/os_error.hpp"

namespace kestrune::platform {
namespace {

std::string own_file_kind(mode_t mode) {
    if (S_ISLNK(mode)) return "a link";
    if (S_ISFIFO(mode)) return "a named pipe";
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISSOCK(mode)) return "a socket";
    return "a device";
}

}  // namespace

core::Result<OwnFile> read_own_file(const std::filesystem::path& path, std::size_t limit) {
    OwnFile out;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return out;
        return core::fail(core::Error(os_error_text(errno), errno));
    }
    // Only a regular file is ever opened: opening a device may act on it, and a pipe may wait.
    if (!S_ISREG(st.st_mode)) {
        out.found = OwnFile::Found::other;
        out.what = own_file_kind(st.st_mode);
        return out;
    }
    // Whatever took the name since the look is not followed and not waited for either.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return out;
        if (errno == ELOOP) {
            out.found = OwnFile::Found::other;
            out.what = own_file_kind(S_IFLNK);
            return out;
        }
        return core::fail(core::Error(os_error_text(errno), errno));
    }
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        out.found = OwnFile::Found::other;
        out.what = own_file_kind(st.st_mode);
        return out;
    }
    out.found = OwnFile::Found::file;
    out.text.resize(limit);
    std::size_t have = 0;
    while (have < limit) {
        const ssize_t n = ::read(fd, out.text.data() + have, limit - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            return core::fail(core::Error(os_error_text(err), err));
        }
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    ::close(fd);
    out.text.resize(have);
    return out;
}

core::Status replace_own_file(const std::filesystem::path& path, std::string_view bytes) {
    auto writer = TRY(AtomicFileWriter::create(path, 0600, LinkAtTarget::replace));
    TRY(writer.write(bytes));
    return writer.commit();
}

}  // namespace kestrune::platform
