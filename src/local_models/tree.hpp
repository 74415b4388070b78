// The file functions of the local-model tree: its file paths, the atomic JSON write of
// "manifest.json" and "activity.json", and the recursive listing and copy used when the runtime or
// the whole tree moves.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core/result.hpp"
#include "local_models/records.hpp"

namespace kestrune::local_models {

// root / "models" / "manifest.json" and root / "models" / "parameters.json".
std::filesystem::path manifest_path(const std::filesystem::path& root);
std::filesystem::path parameters_path(const std::filesystem::path& root);
// root / "activity.json".
std::filesystem::path activity_path(const std::filesystem::path& root);

// Writes pretty JSON text to the target's "….json.tmp" sibling and renames it over the target: a
// reader sees the old file or the new one. A failed write leaves the target untouched; after a
// failed rename the temporary file stays. The error is the system's message.
core::Status write_json_text_atomic(const std::filesystem::path& target, const std::string& text);

template <class T>
core::Status write_json_atomic(const std::filesystem::path& target, const T& value) {
    return write_json_text_atomic(target, pretty_json(value));
}

// Every path below `folder` (files and folders at any depth), each folder right before its
// content, in the order the file system lists them. Links are listed but a link to a folder is
// never entered, so a loop or a link out of the tree adds nothing. A folder that cannot be read
// gives what was found so far (nothing for a missing folder); entries that cannot be read are
// skipped.
std::vector<std::filesystem::path> list_tree(const std::filesystem::path& folder);

// Copies the tree below `source` into `destination` (made with its parents), replacing files of
// the same name and keeping file modes. A link whose target stays inside `source` is made again
// (pointing the same way, relative to itself); any other link and anything that is neither file,
// folder nor link is skipped, so nothing outside the tree is pulled in. The first failure stops
// the copy and is given as the system's message; what was copied before stays.
core::Status copy_tree(const std::filesystem::path& source, const std::filesystem::path& destination);

// The text of a file that may be missing: nothing when it does not exist. A failed existence test
// or read gives the system's message ("Permission denied (os error 13)").
core::Result<std::optional<std::string>> read_optional_file(const std::filesystem::path& path);

// The system's message for a file error.
std::string file_error_text(const std::error_code& ec);

}  // namespace kestrune::local_models
