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

core::Status write_all(int fd, std::string_view bytes) {
    if (const int err = write_all_or_errno(fd, bytes); err != 0) return std::unexpected(io_failure(err));
    return core::ok();
}

// The system's message alone (no "(os error N)"), with the code: the form the synced writes report.
core::Error file_error(int err) {
    return core::Error(std::generic_category().message(err), err).with_kind("io");
}

}  // namespace atomic_file_detail

AtomicFileWriter::AtomicFileWriter(std::filesystem::path target, std::filesystem::path temp, int fd)
    : target_(std::move(target)), temp_(std::move(temp)), fd_(fd) {
    buffer_.reserve(atomic_file_detail::kBufferBytes);
}

core::Result<AtomicFileWriter> AtomicFileWriter::create(const std::filesystem::path& target, mode_t mode) {
    namespace d = atomic_file_detail;
    // A link stays a link: the file it leads to is the one replaced.
    std::filesystem::path real = target;
    std::error_code ec;
    if (std::filesystem::is_symlink(target, ec)) {
        auto resolved = std::filesystem::canonical(target, ec);
        if (!ec) real = std::move(resolved);
    }
    struct stat existing {};
    const bool replaces = ::stat(real.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);
    std::filesystem::path temp;
    int fd = -1;
    for (int attempt = 0; attempt < d::kNameAttempts && fd < 0; ++attempt) {
        temp = real;
        temp.replace_filename(".kestrune-" + core::new_uuid_v7() + ".tmp");
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd < 0 && errno != EEXIST) return std::unexpected(d::io_failure(errno));
    }
    if (fd < 0) return std::unexpected(d::io_failure(EEXIST));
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
    if (done && ::fsync(fd_) != 0) done = std::unexpected(d::io_failure(errno));
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0 && done) done = std::unexpected(d::io_failure(errno));
    if (done && ::rename(temp_.c_str(), target_.c_str()) != 0) done = std::unexpected(d::io_failure(errno));
    if (!done) {
        discard();
        return done;
    }
    temp_.clear();
    return core::ok();
}

core::Status write_file_atomically(const std::filesystem::path& target, std::string_view bytes, mode_t mode,
                                   AtomicWriteTexts texts) {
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
