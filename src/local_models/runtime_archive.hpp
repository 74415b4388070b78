// Unpacking a runtime archive (.zip or .tar.gz) into a folder. Archives come from outside, so every
// entry is checked before anything is written: only files, folders and links whose target stays
// inside; no absolute name, no ".." and nothing written through a link. The archive is unpacked
// into a staging folder beside the target and only a complete, checked result is moved into place,
// so a failed unpack never leaves a half-written runtime behind.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "core/result.hpp"

namespace kestrune::local_models {

// Runs on the staged folder after every entry is written, before it is moved into place; its
// failure discards the staged folder (the place to check the result and add own files).
using StagedCheck = std::function<core::Status(const std::filesystem::path& staged)>;

// Unpacks `archive` into a staging folder beside `target`, runs `check` on it, then replaces
// `target` (whatever it held) with it. Any error or warning of the archive reader (a bad ZIP CRC
// is only a warning there), a refused entry, a file-system error or a failed check ends the
// unpack with its text; `target` is then left as it was and the staging folder removed. Unpacks
// run one at a time.
core::Status unpack_runtime_archive(std::string_view archive, const std::filesystem::path& target,
                                    const StagedCheck& check);

}  // namespace kestrune::local_models
