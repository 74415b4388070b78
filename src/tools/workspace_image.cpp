#include "tools/workspace_image.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "security/artifact_sniff.hpp"
#include "tools/path_sandbox.hpp"

namespace kestrune::tools {

namespace fs = std::filesystem;

ImageFile::~ImageFile() {
    if (fd_ >= 0) ::close(fd_);
}

long ImageFile::read_at(uint64_t offset, char* out, std::size_t size) const {
    for (;;) {
        const ssize_t n = ::pread(fd_, out, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        return static_cast<long>(n);
    }
}

core::Result<WorkspaceImage> open_workspace_image(std::string_view path, const std::vector<tools::WorkspaceRoot>& roots,
                                                  uint64_t limit) {
    const fs::path requested{std::string(path)};
    if (path.empty() || !requested.is_absolute()) return core::fail("not an absolute path");
    std::error_code ec;
    // Links resolved: a link inside a folder that points out of it is judged by its target.
    const fs::path real = fs::canonical(requested, ec);
    if (ec) return core::fail("not found");
    const std::string expected = security::raster_image_type_of_name(real.filename().string());
    if (expected.empty() || expected != security::raster_image_type_of_name(requested.filename().string()))
        return core::fail("not a raster image");
    const tools::WorkspaceRoot* owner = nullptr;
    for (const auto& root : roots) {
        if (tools::is_within_folder(real, root.path())) {
            owner = &root;
            break;
        }
    }
    if (owner == nullptr) return core::fail("outside every workspace folder");
    // Opened below that folder, without waiting: what lies there now is what is served, and a
    // folder on the way swapped for a link out of it, or a FIFO in the file's place, is refused.
    auto root = OpenRoot::open(*owner);
    if (!root) return core::fail("unreadable");
    platform::pty::Fd opened = open_regular_file_at(*root, root->fd(), real.lexically_relative(owner->path()).c_str());
    if (!opened) {
        if (errno == EXDEV) return core::fail("outside every workspace folder");
        return core::fail(errno == EINVAL ? "not a file" : "unreadable");
    }
    const int fd = opened.release();
    auto file = std::make_shared<ImageFile>(fd);
    struct stat info {};
    if (::fstat(fd, &info) != 0) return core::fail("unreadable");
    const auto size = static_cast<uint64_t>(info.st_size);
    if (size > limit) return core::fail("larger than the picture limit");
    // The signatures above need at most the first 32 bytes.
    char head[32];
    const long got = file->read_at(0, head, sizeof head);
    if (got < 0) return core::fail("unreadable");
    if (security::raster_image_type(std::string_view(head, static_cast<std::size_t>(got))) != expected)
        return core::fail("content is not the named image type");
    return WorkspaceImage{expected, size, std::move(file)};
}

}  // namespace kestrune::tools
