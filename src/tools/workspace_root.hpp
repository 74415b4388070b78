// The folders the application may act in. A path from outside (the page, a sent message, a
// setting) becomes a `WorkspaceRoot` only through `check_workspace_root`, so code that takes one
// never sees a relative, missing, linked or refused folder: the home folder and what holds it,
// the system folders, the folders of keys and credentials, and the application's own data.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "platform/pty.hpp"

namespace kestrune::tools {

// The places that depend on this run: the user's home folder, the data root and the
// application's own folder. An empty member is simply not consulted.
struct RefusedPlaces {
    std::filesystem::path home;
    std::filesystem::path data_root;
    std::filesystem::path app_dir;
};

// A canonical, existing folder that passed `check_workspace_root`.
class WorkspaceRoot {
public:
    const std::filesystem::path& path() const { return path_; }
    // The path as UTF-8 text (invalid bytes replaced), for replies and keys.
    std::string text() const;
    // The user's home folder itself, taken only as the folder of chats without a project: every
    // tool call made there waits for the user's approval.
    bool is_home_fallback() const { return home_fallback_; }

private:
    WorkspaceRoot(std::filesystem::path path, bool home_fallback)
        : path_(std::move(path)), home_fallback_(home_fallback) {}
    friend core::Result<WorkspaceRoot> check_workspace_root(std::string_view text, const RefusedPlaces& places);
    friend core::Result<WorkspaceRoot> check_turn_root(std::string_view text, const RefusedPlaces& places,
                                                       bool home_fallback_allowed);

    std::filesystem::path path_;
    bool home_fallback_ = false;
};

// A workspace root held open while one call reads below it. Everything below the root is opened
// through here, relative to an open folder, and the kernel resolves each path without leaving the
// root: links that stay inside are followed, a link (or a folder swapped for one while a search
// runs) that leads out is not, so a tree that changes under a walk can never make it read, list or
// enter a folder elsewhere on the machine.
class OpenRoot {
public:
    // Opens the root folder itself. Its path is canonical, so it is opened refusing every link on
    // the way: a folder replaced by a link since it was checked is not followed.
    static core::Result<OpenRoot> open(const WorkspaceRoot& root);
    // The same for a canonical folder path checked as a workspace root elsewhere.
    static core::Result<OpenRoot> open_canonical(const std::filesystem::path& root);

    int fd() const { return fd_.get(); }
    const std::filesystem::path& path() const { return path_; }

    // Opens `path` (relative to the open folder `dir_fd`, which lies below this root; a single
    // entry name most of the time) with `flags`, never leaving the root. An empty Fd and errno on
    // failure: EXDEV for a path that leads out of the root.
    platform::pty::Fd open_at(int dir_fd, const char* path, int flags) const;
    // Opens `path`, a path below the root (absolute, as the path sandbox resolves it, or relative
    // to the root), the same way.
    platform::pty::Fd open_below(const std::filesystem::path& path, int flags) const;
    // Opens the folder `name` of the open folder `dir_fd`, one a listing gave as a folder, the way
    // open_at does. `in_place` tells whether it is a folder itself (no link) on the mount of
    // `dir_fd`, and so neither `dir_fd` nor any folder above it: it is opened that way first, and
    // only a mount point, a link swapped in since the listing or a kernel without openat2 is opened
    // as open_at does.
    platform::pty::Fd open_listed_folder(int dir_fd, const char* name, bool& in_place) const;

private:
    OpenRoot(platform::pty::Fd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}

    platform::pty::Fd fd_;
    std::filesystem::path path_;
};

// Opens a file below the root for reading without ever waiting: a FIFO or a device put where a
// file was opens at once (O_NONBLOCK) and is refused afterwards (EINVAL), so a read can never wait
// for a writer that does not come. Links are followed as open_at does.
platform::pty::Fd open_regular_file_at(const OpenRoot& root, int dir_fd, const char* path);

// A canonical, existing folder whose names may be listed (the folder picker browses from the home
// folder into any folder, so a refused one can still be chosen and told why); made only by
// `check_listed_folder`.
class ListedFolder {
public:
    const std::filesystem::path& path() const { return path_; }

private:
    explicit ListedFolder(std::filesystem::path path) : path_(std::move(path)) {}
    friend core::Result<ListedFolder> check_listed_folder(std::string_view text, const RefusedPlaces& places);

    std::filesystem::path path_;
};

inline constexpr std::string_view kNotADirectoryText = "not a directory";
// The start of every refusal to list a folder's names; the folder and the reason follow.
inline constexpr std::string_view kListRefusalStart = "Kestrune does not list ";

// The start of every refusal of a folder as a project; the reason follows the colon.
inline constexpr std::string_view kProjectRefusalStart = "Kestrune does not open ";
// The start of every refusal of a folder for the local models.
inline constexpr std::string_view kStorageRefusalStart = "Kestrune does not keep local models in ";
inline constexpr std::string_view kHomeRefusedText =
    "Kestrune does not open your home folder as a project: choose a project folder inside it";

// Checks `text` once: absolute, existing, a folder, made canonical (links resolved), and none of
// the refused places. Each refusal is a sentence naming the folder and why.
core::Result<WorkspaceRoot> check_workspace_root(std::string_view text, const RefusedPlaces& places);

// The folder an agent's tools work in, from the store or a thread: the same check, except that
// with `home_fallback_allowed` (the user assigns chats without a folder to the home folder) the
// home folder itself passes as the home fallback. Its parents and everything else refused stay
// refused, so a folder stored before these checks existed never reaches a tool.
core::Result<WorkspaceRoot> check_turn_root(std::string_view text, const RefusedPlaces& places,
                                            bool home_fallback_allowed);

// A folder whose entries are listed: absolute (refused with a sentence otherwise), existing and a
// folder ("not a directory" otherwise), made canonical. Listing shows names only, so none of the
// places refused as a project is refused here.
core::Result<ListedFolder> check_listed_folder(std::string_view text, const RefusedPlaces& places);

// The same check for a folder the local models move to, which may not exist yet: its existing
// part is made canonical and the rest appended. Only the data root and the application folder
// themselves are refused (the models' default place lies inside the data root).
core::Result<std::filesystem::path> check_storage_folder(std::string_view text, const RefusedPlaces& places);

}  // namespace kestrune::tools
