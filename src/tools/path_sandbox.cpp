#include "tools/path_sandbox.hpp"

#include "core/failure.hpp"
#include "platform/os_error.hpp"

#include <unistd.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace kestrune::tools {

namespace fs = std::filesystem;

std::string os_error_text(int err) { return platform::os_error_text(err); }

std::string os_error_text(const std::error_code& ec) {
    if (ec.category() == std::system_category() || ec.category() == std::generic_category())
        return os_error_text(ec.value());
    return ec.message();
}

bool is_vcs_folder_name(std::string_view name, std::string_view* which) {
    static constexpr std::string_view kNames[] = {".git", ".hg", ".svn"};
    for (std::string_view candidate : kNames) {
        if (name.size() != candidate.size()) continue;
        bool same = true;
        for (size_t i = 0; i < name.size(); ++i) {
            char c = name[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != candidate[i]) {
                same = false;
                break;
            }
        }
        if (same) {
            if (which) *which = candidate;
            return true;
        }
    }
    return false;
}

bool is_within_folder(const fs::path& path, const fs::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty()) continue;  // a trailing separator of the root
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

bool is_key_folder_name(std::string_view name) { return name == ".ssh" || name == ".gnupg"; }

namespace {

std::unexpected<core::Error> protected_refusal(std::string_view input) {
    return core::fail(std::string(kProtectedPathText) + std::string(input),
                      core::failure<core::FailureCode::tool_protected_folder>(input));
}

std::unexpected<core::Error> outside_workspace(std::string_view input) {
    return core::fail("path outside workspace: " + std::string(input),
                      core::failure<core::FailureCode::tool_outside_workspace>(input));
}

// The app's own data and the user's key folders hold secrets no model may read or change,
// whichever folder the session works in.
core::Status refuse_protected(const fs::path& resolved, std::string_view input, const ToolContext& context) {
    for (const auto& component : resolved) {
        if (is_key_folder_name(component.native())) return protected_refusal(input);
    }
    for (const auto& folder : context.protected_folders) {
        std::error_code ec;
        fs::path canonical = fs::weakly_canonical(folder, ec);
        if (ec) canonical = folder;
        if (is_within_folder(resolved, canonical)) return protected_refusal(input);
    }
    return {};
}

}  // namespace

core::Result<WorkspacePath> resolve_workspace_path(std::string_view input, const ToolContext& context) {
    if (!context.workspace_root)
        return core::fail("no workspace configured", core::failure<core::FailureCode::tool_no_workspace>());
    const fs::path& raw_root = context.workspace_root->path();
    // The system calls would stop at an embedded NUL while the path's components would not: the
    // checks below could then judge a different path than the one later opened.
    if (input.find('\0') != std::string_view::npos) return core::fail("invalid path: " + std::string(input));
    const fs::path input_path{std::string(input)};
    fs::path candidate = input_path.is_absolute() ? input_path : raw_root / input_path;

    std::error_code ec;
    fs::path root = fs::canonical(raw_root, ec);
    if (ec) return core::fail("workspace not found: " + os_error_text(ec));

    // Walk up to the nearest existing ancestor (links followed), remembering what was cut off.
    std::vector<fs::path> missing;  // nearest-to-the-end first
    fs::path current = candidate;
    for (;;) {
        std::error_code sec;
        fs::file_status st = fs::status(current, sec);
        if (!sec && fs::exists(st)) {
            if (!fs::is_directory(st) && !missing.empty())
                return core::fail("parent is not a directory: " + std::string(input),
                                  core::failure<core::FailureCode::tool_not_a_folder>(input));
            break;
        }
        fs::path name = current.filename();
        fs::path parent = current.parent_path();
        if (parent.empty() || parent == current) return core::fail("invalid path: " + std::string(input));
        if (!name.empty()) missing.push_back(name);
        current = parent;
    }

    fs::path base = fs::canonical(current, ec);
    if (ec)
        return core::fail("path not found: " + os_error_text(ec), core::failure<core::FailureCode::tool_not_found>());

    // The tail does not exist, so the kernel cannot interpret its ".." parts; fold them lexically
    // before the containment test, so "missing/../../x" cannot climb out unnoticed.
    fs::path resolved = base;
    std::vector<fs::path> tail;
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (*it == ".") continue;
        if (*it == "..") {
            if (!tail.empty()) {
                tail.pop_back();
            } else {
                resolved = resolved.parent_path();
            }
            continue;
        }
        tail.push_back(*it);
    }
    for (const auto& name : tail) resolved /= name;

    if (!is_within_folder(resolved, root)) return outside_workspace(input);
    return WorkspacePath{std::move(resolved), std::move(root)};
}

core::Result<fs::path> resolve_tool_path(std::string_view input, const ToolContext& context) {
    auto resolved = resolve_workspace_path(input, context);
    if (!resolved) return core::fail(resolved.error());
    TRY(refuse_protected(resolved->resolved, input, context));
    fs::path relative = resolved->resolved.lexically_relative(resolved->root);
    for (const auto& component : relative) {
        std::string_view which;
        if (is_vcs_folder_name(component.native(), &which)) {
            return core::fail(
                fmt::format("VCS internals are off-limits ('{}' in '{}'); use git.status / git.diff instead", which,
                            input),
                core::failure<core::FailureCode::tool_vcs_internals>());
        }
    }
    return std::move(resolved->resolved);
}

core::Result<platform::pty::Fd> open_tool_path(std::string_view input, const ToolContext& context, int flags) {
    const fs::path resolved = TRY(resolve_tool_path(input, context));
    auto root = OpenRoot::open(*context.workspace_root);
    if (!root) return core::fail("workspace not found: " + root.error().message());
    platform::pty::Fd fd = root->open_below(resolved, flags);
    if (fd) return fd;
    if (errno == EXDEV) return outside_workspace(input);
    if (errno == ENOENT)
        return core::fail(core::Error(os_error_text(errno), errno), core::failure<core::FailureCode::tool_not_found>());
    return core::fail(core::Error(os_error_text(errno), errno));
}

core::Result<std::string> read_whole_file(const std::filesystem::path& path, std::optional<uint64_t> max_bytes) {
    const platform::pty::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return core::fail(os_error_text(errno));
    return read_whole_fd(fd.get(), max_bytes);
}

core::Result<std::string> read_whole_fd(int fd, std::optional<uint64_t> max_bytes) {
    std::string data;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && info.st_size > 0) {
        if (max_bytes && static_cast<uint64_t>(info.st_size) > *max_bytes) {
            return core::fail(fmt::format("file is larger than {} bytes", *max_bytes),
                              core::failure<core::FailureCode::tool_file_too_large>());
        }
        data.reserve(static_cast<size_t>(info.st_size));
    }
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return core::fail(os_error_text(errno));
        }
        if (n == 0) break;
        data.append(buf, static_cast<size_t>(n));
    }
    return data;
}

}  // namespace kestrune::tools
