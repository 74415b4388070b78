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
    bool inside = false;
    for (const auto& root : roots) {
        if (tools::is_within_folder(real, root.path())) {
            inside = true;
            break;
        }
    }
    if (!inside) return core::fail("outside every workspace folder");
    const int fd = ::open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return core::fail("unreadable");
    auto file = std::make_shared<ImageFile>(fd);
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return core::fail("not a file");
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
