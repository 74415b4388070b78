// The pictures the bridge serves to the page: raster images (by name and by their first bytes)
// lying inside a registered workspace folder once links are resolved. Never SVG: a document at
// the app's origin could run script there.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "tools/workspace_root.hpp"

namespace kestrune::tools {

// The largest picture served: 32 MiB.
inline constexpr uint64_t kWorkspaceImageLimit = 32ull * 1024 * 1024;

// An open picture to be streamed: the file stays open (and so the same file) from the check of
// its first bytes to the last byte sent.
class ImageFile {
public:
    explicit ImageFile(int fd) : fd_(fd) {}
    ~ImageFile();
    ImageFile(const ImageFile&) = delete;
    ImageFile& operator=(const ImageFile&) = delete;
    // Up to `size` bytes at `offset` into `out`; the count read, 0 at the end, -1 on an error.
    long read_at(uint64_t offset, char* out, std::size_t size) const;

private:
    int fd_;
};

struct WorkspaceImage {
    std::string content_type;
    uint64_t size = 0;
    std::shared_ptr<ImageFile> file;
};

// Opens `path` when it is an absolute path to a regular file of at most `limit` bytes whose
// extension and first bytes are the same raster type and whose resolved location lies inside one
// of `roots`. Nothing but the first bytes is read. Any refusal is an error: the bridge answers
// all of them alike, as not found.
core::Result<WorkspaceImage> open_workspace_image(std::string_view path, const std::vector<tools::WorkspaceRoot>& roots,
                                                  uint64_t limit = kWorkspaceImageLimit);

}  // namespace kestrune::tools
