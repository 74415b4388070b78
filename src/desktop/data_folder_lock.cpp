#include "desktop/data_folder_lock.hpp"

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace kestrune::desktop {
namespace {
constexpr std::string_view kSocketKey = "socket=";

// What the holder noted: the line "socket=<path>", or empty.
std::string noted_socket(int fd) {
    std::string text;
    char buf[4096];
    for (off_t at = 0; text.size() < 65536;) {
        const ssize_t n = ::pread(fd, buf, sizeof buf, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
        at += n;
    }
    for (size_t start = 0; start < text.size();) {
        const size_t end = text.find('\n', start);
        if (end == std::string::npos) break;  // a line still being written
        const std::string_view line(text.data() + start, end - start);
        if (line.starts_with(kSocketKey)) return std::string(line.substr(kSocketKey.size()));
        start = end + 1;
    }
    return {};
}
}  // namespace

std::string another_kestrune_text(const std::filesystem::path& folder, std::string_view rest) {
    return "Another Kestrune uses this data folder (" + folder.string() + ")" + std::string(rest);
}

core::Result<std::unique_ptr<DataFolderLock>> DataFolderLock::take(const std::filesystem::path& folder,
                                                                   std::string* holder_socket) {
    std::error_code ec;
    const auto resolved = std::filesystem::canonical(folder, ec);
    if (ec) return core::fail("cannot resolve the data folder " + folder.string() + ": " + ec.message());
    std::unique_ptr<DataFolderLock> self(new DataFolderLock());
    self->folder_ = resolved;
    const auto path = resolved / kDataFolderLockName;
    self->fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (self->fd_ < 0) return core::fail("cannot open " + path.string() + ": " + std::strerror(errno));
    int locked;
    do {
        locked = ::flock(self->fd_, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        if (errno != EWOULDBLOCK) return core::fail("cannot lock " + path.string() + ": " + std::strerror(errno));
        *holder_socket = noted_socket(self->fd_);
        return std::unique_ptr<DataFolderLock>();
    }
    // What an earlier holder noted no longer answers for anyone.
    if (::ftruncate(self->fd_, 0) != 0)
        return core::fail("cannot write " + path.string() + ": " + std::strerror(errno));
    return self;
}

void DataFolderLock::note_socket(const std::filesystem::path& socket) {
    const std::string text =
        "pid=" + std::to_string(::getpid()) + "\n" + std::string(kSocketKey) + socket.string() + "\n";
    // One write at the start of the file: a reader sees whole lines or none of the socket's.
    if (::ftruncate(fd_, 0) != 0) return;
    [[maybe_unused]] auto n = ::pwrite(fd_, text.data(), text.size(), 0);
}

DataFolderLock::~DataFolderLock() {
    if (fd_ >= 0) ::close(fd_);  // releases the flock; the file stays for the next holder
}

}  // namespace kestrune::desktop
