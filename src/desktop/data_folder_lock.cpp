#include "desktop/data_folder_lock.hpp"

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "core/log.hpp"
#include "platform/own_file.hpp"

namespace kestrune::desktop {
namespace {
constexpr std::string_view kSocketKey = "socket=";
// A note holds two short lines; whatever is longer is not one of ours.
constexpr std::size_t kNoteLimit = 8192;

// What the holder noted: the line "socket=<path>", or empty (no note, or one that is not ours).
std::string noted_socket(const std::filesystem::path& folder) {
    auto note = platform::read_own_file(folder / kInstanceNoteName, kNoteLimit);
    if (!note || note->found != platform::OwnFile::Found::file) return {};
    const std::string& text = note->text;
    for (size_t start = 0; start < text.size();) {
        const size_t end = text.find('\n', start);
        if (end == std::string::npos) break;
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
    // The folder itself, not a file in it: the lock lasts as long as this descriptor, and nothing
    // done to the folder's entries reaches it. Close-on-exec, and no child keeps it.
    self->fd_ = ::open(resolved.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (self->fd_ < 0) return core::fail("cannot open " + resolved.string() + ": " + std::strerror(errno));
    int locked;
    do {
        locked = ::flock(self->fd_, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        if (errno != EWOULDBLOCK) return core::fail("cannot lock " + resolved.string() + ": " + std::strerror(errno));
        *holder_socket = noted_socket(resolved);
        return std::unique_ptr<DataFolderLock>();
    }
    self->held_ = true;
    return self;
}

void DataFolderLock::note_socket(const std::filesystem::path& socket) {
    const std::string text =
        "pid=" + std::to_string(::getpid()) + "\n" + std::string(kSocketKey) + socket.string() + "\n";
    // A whole new note in place of whatever is at the name: a reader sees the old one or this.
    if (auto written = platform::replace_own_file(folder_ / kInstanceNoteName, text); !written)
        core::log::warn("kestrune_desktop::single_instance", "Cannot note where this Kestrune answers",
                        {{"error", written.error().full_text()}});
}

DataFolderLock::~DataFolderLock() {
    if (fd_ < 0) return;
    // The note is ours while the folder is (and only then): a later start finds no stale one.
    if (held_) ::unlink((folder_ / kInstanceNoteName).c_str());
    ::close(fd_);  // releases the flock
}

}  // namespace kestrune::desktop
