// Confinement of model-given paths to the session's workspace. Every file tool resolves its path
// here before touching the file system; the shell tool resolves its working folder here.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/result.hpp"
#include "platform/pty.hpp"
#include "tools/tool.hpp"

namespace kestrune::tools {

struct WorkspacePath {
    // Canonical existing ancestor followed by the not-yet-existing tail (".." and "." in the tail
    // folded lexically).
    std::filesystem::path resolved;
    std::filesystem::path root;  // the canonical workspace root
};

// Resolves `input` against the context's workspace root and refuses anything outside it. Error
// texts: "no workspace configured", "workspace not found: …", "path not found: …",
// "invalid path: …", "parent is not a directory: …", "path outside workspace: …".
core::Result<WorkspacePath> resolve_workspace_path(std::string_view input, const ToolContext& context);

inline constexpr std::string_view kProtectedPathText = "protected folder is off-limits to agents: ";

// resolve_workspace_path, then refuses the context's protected folders and anything inside a
// ".ssh" or ".gnupg" folder ("protected folder is off-limits to agents: …"), then any ".git",
// ".hg" or ".svn" component below the root (ASCII case ignored).
core::Result<std::filesystem::path> resolve_tool_path(std::string_view input, const ToolContext& context);

// resolve_tool_path, then the path opened with `flags` below the workspace root (OpenRoot), so the
// file opened is the one judged: a path that has come to lead out of the root since (a folder on
// its way swapped for a link) fails with the same refusal, "path outside workspace: …". Any other
// failure to open carries the system's text and error number (a refusal carries none).
core::Result<platform::pty::Fd> open_tool_path(std::string_view input, const ToolContext& context, int flags);

// Component-wise prefix test, so "/ws-other" is not inside "/ws".
bool is_within_folder(const std::filesystem::path& path, const std::filesystem::path& root);

// True for ".ssh" and ".gnupg": folders of private keys.
bool is_key_folder_name(std::string_view name);

// True for ".git", ".hg" and ".svn" in any ASCII letter case; returns the lower-case name in `which`.
bool is_vcs_folder_name(std::string_view name, std::string_view* which = nullptr);

// The operating system's text for an error: "No such file or directory (os error 2)".
std::string os_error_text(int err);
std::string os_error_text(const std::error_code& ec);

// Reads a whole file; the error is the system's text. With `max_bytes`, a file larger than that is
// refused before anything is read.
core::Result<std::string> read_whole_file(const std::filesystem::path& path,
                                          std::optional<uint64_t> max_bytes = std::nullopt);
// The same from a file already open (read from where it stands to its end).
core::Result<std::string> read_whole_fd(int fd, std::optional<uint64_t> max_bytes = std::nullopt);

}  // namespace kestrune::tools
