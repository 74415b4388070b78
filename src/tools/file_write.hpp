// The writing workspace tools: file.write (whole content) and file.patch (exact text replacement).
// Both write a uniquely named temporary sibling first and rename it over the target, so the
// target holds either its old or its complete new content.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/result.hpp"
#include "tools/tool.hpp"

namespace kestrune::tools {

ToolPtr make_file_write_tool();
ToolPtr make_file_patch_tool();

// Writes `content` through platform::AtomicFileWriter (a temporary sibling renamed over `target`;
// an existing file keeps its permission bits). On any failure the temporary file is removed and
// the error is "failed to write: …" or "failed to rename: …".
core::Status write_file_atomically(const std::filesystem::path& target, std::string_view content);

}  // namespace kestrune::tools
