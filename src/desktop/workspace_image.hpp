// The pictures the bridge serves to the page: raster images (by name and by their first bytes)
// lying inside a registered workspace folder once links are resolved. Never SVG: a document at
// the app's origin could run script there.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace kestrune::desktop {

inline constexpr std::string_view kWorkspaceImageRoute = "/workspace-image";

struct WorkspaceImage {
    std::string content_type;
    std::string bytes;
};

// The raster type of the content by its signature (png, jpeg, gif, webp, bmp, ico, avif), or
// empty.
std::string raster_image_type(std::string_view bytes);

// Reads `path` when it is an absolute path to a regular file whose extension and bytes are the
// same raster type and whose resolved location lies inside one of `roots` (also resolved).
// Any refusal is an error: the bridge answers all of them alike, as not found.
core::Result<WorkspaceImage> read_workspace_image(std::string_view path, const std::vector<std::string>& roots);

}  // namespace kestrune::desktop
