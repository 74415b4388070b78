/*
 * Bytes collect in a string buffer, go from there into a temporary sibling, and a rename puts that
 * sibling under the target's name. Two members carry the state: an open fd_ means the writer still
 * takes bytes, and a non-empty temp_ means there is a file left to unlink. create() sets both and
 * a successful commit() gives up both. A failed write, sync or commit ends in discard(), after
 * which further calls fail with EBADF. write_file_atomically runs the whole sequence for content
 * already in memory.
 */
#include "platform/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "core/uuid.hpp"
#include "platform/os_error.hpp"

namespace kestrune::platform {
namespace atomic_file_detail {

constexpr std::size_t kBufferBytes = 1 << 16;
constexpr int kNameAttempts = 16;

core::Error io_failure(int err) {
    return core::Error(os_error_text(err), err).with_kind("io");
}

core::Status write_all(int fd, std::string_view bytes) {
    if (const int err = write_all_or_errno(fd, bytes); err != 0) return std::unexpected(io_failure(err));
    return core::ok();
}

}  // namespace atomic_file_detail

AtomicFileWriter::AtomicFileWriter(std::filesystem::path target, std::filesystem::path temp, int fd)
    : target_(std::move(target)), temp_(std::move(temp)), fd_(fd) {
    // write() keeps the buffer at or below this size, so one allocation serves a run of small
    // pieces.
    buffer_.reserve(atomic_file_detail::kBufferBytes);
}

core::Result<AtomicFileWriter> AtomicFileWriter::create(const std::filesystem::path& target, mode_t mode,
                                                        LinkAtTarget at_target) {
    namespace d = atomic_file_detail;
    // A link stays a link, unless asked: the file it leads to is the one replaced.
    std::filesystem::path real = target;
    std::error_code ec;
    if (at_target == LinkAtTarget::follow && std::filesystem::is_symlink(target, ec)) {
        auto resolved = std::filesystem::canonical(target, ec);
        // The temporary file is made beside this path, so the rename stays within one directory
        // even when the link leads to another file system, where a rename across would fail.
        if (!ec) real = std::move(resolved);
    }
    struct stat existing {};
    // lstat, so that a link about to be replaced does not lend the mode of the file behind it. A
    // regular file's bits are put back with fchmod, which ignores the umask: 0664 stays 0664 under
    // umask 022.
    const bool replaces = ::lstat(real.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);
    std::filesystem::path temp;
    int fd = -1;
    for (int attempt = 0; attempt < d::kNameAttempts && fd < 0; ++attempt) {
        temp = real;
        temp.replace_filename(".kestrune-" + core::new_uuid_v7() + ".tmp");
        // O_EXCL turns a name already taken into EEXIST, which draws a new name; any other error
        // ends the attempts at once.
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd < 0 && errno != EEXIST) return std::unexpected(d::io_failure(errno));
    }
    if (fd < 0) return std::unexpected(d::io_failure(EEXIST));
    // The writer owns the descriptor and the file from here, so a failing fchmod cleans both up
    // through the destructor.
    AtomicFileWriter writer(real, temp, fd);
    // The new file replaces the old one under the same name, so it keeps the old one's rights.
    if (replaces && ::fchmod(fd, existing.st_mode & 07777) != 0) return std::unexpected(d::io_failure(errno));
    return writer;
}

AtomicFileWriter::AtomicFileWriter(AtomicFileWriter&& other) noexcept
    : target_(std::move(other.target_)),
      temp_(std::move(other.temp_)),
      fd_(std::exchange(other.fd_, -1)),
      buffer_(std::move(other.buffer_)) {
    // A moved-from path may still hold its text; without the clear, the other writer's destructor
    // could unlink the file this one now owns.
    other.temp_.clear();
}

AtomicFileWriter& AtomicFileWriter::operator=(AtomicFileWriter&& other) noexcept {
    if (this != &other) {
        discard();
        target_ = std::move(other.target_);
        temp_ = std::move(other.temp_);
        other.temp_.clear();
        fd_ = std::exchange(other.fd_, -1);
        buffer_ = std::move(other.buffer_);
    }
    return *this;
}

AtomicFileWriter::~AtomicFileWriter() { discard(); }

void AtomicFileWriter::discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!temp_.empty()) ::unlink(temp_.c_str());
    temp_.clear();
}

core::Status AtomicFileWriter::flush_buffer() {
    auto written = atomic_file_detail::write_all(fd_, buffer_);
    buffer_.clear();
    return written;
}

core::Status AtomicFileWriter::write(std::string_view bytes) {
    if (fd_ < 0) return std::unexpected(atomic_file_detail::io_failure(EBADF));
    if (buffer_.size() + bytes.size() > atomic_file_detail::kBufferBytes) {
        if (auto flushed = flush_buffer(); !flushed) {
            discard();
            return flushed;
        }
    }
    // With 60000 bytes buffered, a piece of 10000 flushes first and is then buffered, while one of
    // 70000 flushes and goes out directly. Exactly 65536 bytes skip the flush only if the buffer
    // is empty, so the order of bytes holds.
    if (bytes.size() >= atomic_file_detail::kBufferBytes) {
        auto written = atomic_file_detail::write_all(fd_, bytes);
        if (!written) discard();
        return written;
    }
    buffer_.append(bytes);
    return core::ok();
}

core::Status AtomicFileWriter::sync() {
    namespace d = atomic_file_detail;
    if (fd_ < 0) return std::unexpected(d::io_failure(EBADF));
    core::Status done = flush_buffer();
    if (done && ::fsync(fd_) != 0) done = std::unexpected(d::io_failure(errno));
    if (!done) discard();
    return done;
}

core::Status AtomicFileWriter::commit() {
    namespace d = atomic_file_detail;
    if (fd_ < 0) return std::unexpected(d::io_failure(EBADF));
    core::Status done = flush_buffer();
    // The flush has to come before the rename, or a crash could leave the target's name on content
    // that never reached the disk.
    if (done && ::fsync(fd_) != 0) done = std::unexpected(d::io_failure(errno));
    // fd_ is given up before the close, so discard() cannot close the same number again after a
    // failure.
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0 && done) done = std::unexpected(d::io_failure(errno));
    if (done && ::rename(temp_.c_str(), target_.c_str()) != 0) done = std::unexpected(d::io_failure(errno));
    if (!done) {
        discard();
        return done;
    }
    // The temporary name is gone after the rename; clearing it keeps the destructor from unlinking
    // that path.
    temp_.clear();
    return core::ok();
}

core::Status write_file_atomically(const std::filesystem::path& target, std::string_view bytes, mode_t mode,
                                   AtomicWriteTexts texts) {
    // With a prefix only the message is carried over: the errno and the "io" kind are not passed
    // on.
    const auto failed = [](std::string_view text, core::Error error) -> core::Status {
        if (text.empty()) return std::unexpected(std::move(error));
        return core::fail(std::string(text) + error.message());
    };
    auto writer = AtomicFileWriter::create(target, mode);
    if (!writer) return failed(texts.write, std::move(writer).error());
    if (auto written = writer->write(bytes); !written) return failed(texts.write, std::move(written).error());
    // For a caller that tells the steps apart, the flush runs before the rename so that its failure
    // reads as the write's (commit's own flush then finds nothing left to do).
    if (!texts.rename.empty())
        if (auto synced = writer->sync(); !synced) return failed(texts.write, std::move(synced).error());
    if (auto renamed = writer->commit(); !renamed) return failed(texts.rename, std::move(renamed).error());
    return core::ok();
}

}  // namespace kestrune::platform
