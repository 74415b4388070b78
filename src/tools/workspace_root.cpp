#include "tools/workspace_root.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <optional>
#include <system_error>
#include <vector>

#include "core/failure.hpp"
#include "core/unicode.hpp"
#include "tools/path_sandbox.hpp"

namespace kestrune::tools {

namespace fs = std::filesystem;

namespace {

enum class FolderUse { project, storage, listing };

// Folders of the operating system: refused themselves (a project may still live below some of
// them, as under /var/www); every top-level "lib…" folder counts.
constexpr std::array<std::string_view, 14> kSystemFolders = {"/etc",   "/usr",   "/bin",    "/sbin", "/lib",
                                                             "/lib32", "/lib64", "/libx32", "/boot", "/dev",
                                                             "/proc",  "/sys",   "/run",    "/var"};

// Folders under the home folder that hold keys and credentials: refused with all they hold.
constexpr std::array<std::string_view, 6> kCredentialFolders = {".ssh",  ".gnupg",  ".aws",
                                                                ".kube", ".docker", ".config/gh"};

std::string shown(std::string_view text) {
    return core::unicode::echo_excerpt(core::unicode::repair_utf8(text));
}

// Why a folder is refused: the reason's words and its code for each use (the page tells the
// reason from the code, with the folder named).
enum class Reason { root, holds_home, keys, system, own_data, relative, missing, not_folder, unreachable };

std::string_view reason_text(Reason reason) {
    switch (reason) {
        case Reason::root:
            return "it holds every folder of the system";
        case Reason::holds_home:
            return "it holds your home folder; choose a folder inside it";
        case Reason::keys:
            return "it holds keys or credentials";
        case Reason::system:
            return "it is a system folder";
        case Reason::own_data:
            return "it holds Kestrune's own data";
        case Reason::relative:
            return "it is not a full path";
        case Reason::missing:
            return "the folder does not exist";
        case Reason::not_folder:
            return "it is not a folder";
        case Reason::unreachable:
            return "the folder cannot be reached";
    }
    return {};
}

core::Failure reason_failure(FolderUse use, Reason reason, std::string folder) {
    using C = core::FailureCode;
    const bool storage = use == FolderUse::storage;
    switch (reason) {
        case Reason::root:
            return storage ? core::failure<C::storage_root_refused>(folder)
                           : core::failure<C::folder_root_refused>(folder);
        case Reason::holds_home:
            return storage ? core::failure<C::storage_holds_home>(folder) : core::failure<C::folder_holds_home>(folder);
        case Reason::keys:
            return storage ? core::failure<C::storage_holds_keys>(folder) : core::failure<C::folder_holds_keys>(folder);
        case Reason::system:
            return storage ? core::failure<C::storage_system>(folder) : core::failure<C::folder_system>(folder);
        case Reason::own_data:
            return storage ? core::failure<C::storage_own_data>(folder) : core::failure<C::folder_own_data>(folder);
        case Reason::relative:
            return core::failure<C::folder_relative>(folder);
        case Reason::missing:
            return core::failure<C::folder_missing>(folder);
        case Reason::not_folder:
            return core::failure<C::folder_not_folder>(folder);
        case Reason::unreachable:
            return core::failure<C::storage_unreachable>(folder);
    }
    return {};
}

std::unexpected<core::Error> refusal(FolderUse use, std::string_view folder, Reason reason) {
    const std::string_view start = use == FolderUse::project   ? kProjectRefusalStart
                                   : use == FolderUse::storage ? kStorageRefusalStart
                                                               : kListRefusalStart;
    const std::string_view middle = use == FolderUse::project ? " as a project: " : ": ";
    std::string name = shown(folder);
    std::string text = fmt::format("{}{}{}{}", start, name, middle, reason_text(reason));
    return core::fail(std::move(text), reason_failure(use, reason, std::move(name)));
}

std::unexpected<core::Error> home_refusal(FolderUse use) {
    if (use == FolderUse::project) {
        return core::fail(std::string(kHomeRefusedText), core::failure<core::FailureCode::folder_home_refused>());
    }
    return core::fail(std::string(kStorageRefusalStart) + "your home folder: choose a folder inside it",
                      core::failure<core::FailureCode::storage_home_refused>());
}

fs::path canonical_or_empty(const fs::path& path) {
    if (path.empty()) return {};
    std::error_code ec;
    fs::path out = fs::weakly_canonical(path, ec);
    return ec ? path.lexically_normal() : out;
}

bool is_system_folder(const fs::path& folder) {
    if (folder.parent_path() == folder.root_path() && folder.filename().string().starts_with("lib")) return true;
    // Both spellings: a link such as /lib -> /usr/lib is judged by where it leads. The system's own
    // folders stay where they are while the app runs, so where they lead is worked out once.
    static const std::vector<fs::path> refused = [] {
        std::vector<fs::path> out;
        for (std::string_view system : kSystemFolders) {
            out.emplace_back(system);
            if (fs::path canonical = canonical_or_empty(fs::path(system)); canonical != out.back())
                out.push_back(std::move(canonical));
        }
        return out;
    }();
    return std::find(refused.begin(), refused.end(), folder) != refused.end();
}

bool holds_credentials(const fs::path& folder, const fs::path& home) {
    for (const auto& component : folder) {
        if (is_key_folder_name(component.native())) return true;
    }
    if (home.empty()) return false;
    for (std::string_view name : kCredentialFolders) {
        if (is_within_folder(folder, home / fs::path(name))) return true;
    }
    return false;
}

// The refused places, judged on the canonical folder.
core::Status refuse_places(const fs::path& folder, const RefusedPlaces& places, FolderUse use) {
    if (folder == folder.root_path()) {
        return refusal(use, folder.string(), Reason::root);
    }
    const fs::path home = canonical_or_empty(places.home);
    if (!home.empty()) {
        if (folder == home) return home_refusal(use);
        if (is_within_folder(home, folder)) {
            return refusal(use, folder.string(), Reason::holds_home);
        }
    }
    if (holds_credentials(folder, home)) {
        return refusal(use, folder.string(), Reason::keys);
    }
    if (is_system_folder(folder)) return refusal(use, folder.string(), Reason::system);
    for (const fs::path& own : {places.data_root, places.app_dir}) {
        const fs::path canonical = canonical_or_empty(own);
        if (canonical.empty()) continue;
        const bool refused = use == FolderUse::project ? is_within_folder(folder, canonical) : folder == canonical;
        if (refused) return refusal(use, folder.string(), Reason::own_data);
    }
    return {};
}

core::Status require_absolute(std::string_view text, FolderUse use) {
    // The system calls would stop at an embedded NUL while the checks here would not.
    if (text.empty() || text.find('\0') != std::string_view::npos || !fs::path(std::string(text)).is_absolute()) {
        return refusal(use, text, Reason::relative);
    }
    return {};
}

core::Result<fs::path> existing_project_folder(std::string_view text) {
    TRY(require_absolute(text, FolderUse::project));
    std::error_code ec;
    fs::path folder = fs::canonical(fs::path(std::string(text)), ec);
    if (ec) return refusal(FolderUse::project, text, Reason::missing);
    if (!fs::is_directory(folder, ec)) return refusal(FolderUse::project, text, Reason::not_folder);
    return folder;
}

// openat2(2), which glibc 2.36 does not wrap; -1 with ENOSYS on a kernel before 5.6.
int openat2_call(int dir_fd, const char* path, int flags, std::uint64_t resolve) {
    static std::atomic<bool> missing{false};
    if (missing.load(std::memory_order_relaxed)) {
        errno = ENOSYS;
        return -1;
    }
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    how.resolve = resolve;
    for (int tries = 0;; ++tries) {
        const int fd = static_cast<int>(::syscall(SYS_openat2, dir_fd, path, &how, sizeof how));
        if (fd >= 0) return fd;
        if (errno == ENOSYS) missing.store(true, std::memory_order_relaxed);
        // A rename elsewhere in the tree while ".." was resolved: the kernel asks to try again.
        if (errno != EAGAIN || tries >= 8) return -1;
    }
}

// Where the open file behind `fd` lies now, as the kernel names it.
std::optional<fs::path> open_file_location(int fd) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[4096];
    const ssize_t n = ::readlink(link, target, sizeof target);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) return std::nullopt;
    return fs::path(std::string(target, static_cast<std::size_t>(n)));
}

}  // namespace

core::Result<OpenRoot> OpenRoot::open(const WorkspaceRoot& root) {
    return open_canonical(root.path());
}

core::Result<OpenRoot> OpenRoot::open_canonical(const fs::path& root) {
    int fd = openat2_call(AT_FDCWD, root.c_str(), O_RDONLY | O_DIRECTORY, RESOLVE_NO_SYMLINKS);
    if (fd < 0 && errno == ENOSYS) {
        // Without openat2 the folder is opened as it is now and judged by where it lies.
        fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0 && open_file_location(fd) != root) {
            ::close(fd);
            fd = -1;
            errno = ELOOP;
        }
    }
    if (fd < 0) return core::fail(os_error_text(errno));
    return OpenRoot(platform::pty::Fd(fd), root);
}

platform::pty::Fd OpenRoot::open_at(int dir_fd, const char* path, int flags) const {
    // Within the folder: every plain name, and links that stay in it, in one call.
    const int fd = openat2_call(dir_fd, path, flags, RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS);
    if (fd >= 0) return platform::pty::Fd(fd);
    if (errno != EXDEV && errno != ENOSYS) return {};
    // A link that leaves the folder (or is absolute) may still lead to another place inside the
    // root. The file it leads to is held (O_PATH reads and waits for nothing) and judged by where it
    // lies; only then is that same file opened, so nothing swapped in meanwhile is opened instead.
    platform::pty::Fd held(::openat(dir_fd, path, O_PATH | O_CLOEXEC));
    if (!held) return {};
    const auto location = open_file_location(held.get());
    if (!location || !is_within_folder(*location, path_)) {
        errno = EXDEV;
        return {};
    }
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", held.get());
    platform::pty::Fd opened(::open(link, flags | O_CLOEXEC));
    const int saved = errno;
    held.reset();
    errno = saved;
    return opened;
}

platform::pty::Fd OpenRoot::open_listed_folder(int dir_fd, const char* name, bool& in_place) const {
    const int fd = openat2_call(dir_fd, name, O_RDONLY | O_DIRECTORY,
                                RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV | RESOLVE_NO_MAGICLINKS);
    in_place = fd >= 0;
    if (in_place) return platform::pty::Fd(fd);
    if (errno != EXDEV && errno != ELOOP && errno != ENOSYS) return {};
    return open_at(dir_fd, name, O_RDONLY | O_DIRECTORY);
}

platform::pty::Fd OpenRoot::open_below(const fs::path& path, int flags) const {
    fs::path relative = path.is_absolute() ? path.lexically_relative(path_) : path;
    if (relative.empty() || *relative.begin() == "..") {
        errno = EXDEV;
        return {};
    }
    return open_at(fd_.get(), relative.c_str(), flags);
}

platform::pty::Fd open_regular_file_at(const OpenRoot& root, int dir_fd, const char* path) {
    platform::pty::Fd fd = root.open_at(dir_fd, path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!fd) return fd;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return {};
    if (!S_ISREG(info.st_mode)) {
        fd.reset();
        errno = EINVAL;
    }
    return fd;
}

std::string WorkspaceRoot::text() const {
    return core::unicode::repair_utf8(path_.string());
}

core::Result<WorkspaceRoot> check_workspace_root(std::string_view text, const RefusedPlaces& places) {
    text = core::unicode::trim_unicode(text);
    fs::path folder = TRY(existing_project_folder(text));
    TRY(refuse_places(folder, places, FolderUse::project));
    return WorkspaceRoot(std::move(folder), false);
}

core::Result<WorkspaceRoot> check_turn_root(std::string_view text, const RefusedPlaces& places,
                                            bool home_fallback_allowed) {
    text = core::unicode::trim_unicode(text);
    fs::path folder = TRY(existing_project_folder(text));
    const fs::path home = canonical_or_empty(places.home);
    if (home_fallback_allowed && !home.empty() && folder == home) return WorkspaceRoot(std::move(folder), true);
    TRY(refuse_places(folder, places, FolderUse::project));
    return WorkspaceRoot(std::move(folder), false);
}

core::Result<ListedFolder> check_listed_folder(std::string_view text, const RefusedPlaces& places) {
    text = core::unicode::trim_unicode(text);
    TRY(require_absolute(text, FolderUse::listing));
    std::error_code ec;
    fs::path folder = fs::canonical(fs::path(std::string(text)), ec);
    if (ec || !fs::is_directory(folder, ec)) return core::fail(std::string(kNotADirectoryText));
    // Names only: the picker shows a key folder or Kestrune's own data folder like any other, so
    // a user can still choose one and be told why it is refused as a project.
    (void)places;
    return ListedFolder(std::move(folder));
}

core::Result<fs::path> check_storage_folder(std::string_view text, const RefusedPlaces& places) {
    text = core::unicode::trim_unicode(text);
    TRY(require_absolute(text, FolderUse::storage));
    std::error_code ec;
    const fs::path folder = fs::weakly_canonical(fs::path(std::string(text)), ec);
    if (ec) return refusal(FolderUse::storage, text, Reason::unreachable);
    if (fs::exists(folder, ec) && !fs::is_directory(folder, ec)) {
        return refusal(FolderUse::storage, text, Reason::not_folder);
    }
    TRY(refuse_places(folder, places, FolderUse::storage));
    return folder;
}

}  // namespace kestrune::tools
