#include "desktop/private_files.hpp"

#include <sys/stat.h>

#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "core/log.hpp"

namespace kestrune::desktop {
namespace {

constexpr std::string_view kPrivateFilesTarget = "kestrune_desktop_lib::setup";

// The mode an entry should have, or none for a kind that is left alone.
std::optional<mode_t> private_mode(const struct stat& st) {
    if (S_ISDIR(st.st_mode)) return 0700;
    if (S_ISREG(st.st_mode)) return (st.st_mode & S_IXUSR) ? 0700 : 0600;
    return std::nullopt;
}

// The root is followed when it is a link (a data root moved elsewhere on purpose); nothing below
// it is.
void tighten(const std::filesystem::path& path, std::vector<ModeChange>& changes, bool follow = false) {
    struct stat st {};
    if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return;
    const auto wanted = private_mode(st);
    if (!wanted) return;
    const mode_t before = st.st_mode & 07777;
    if (before == *wanted) return;
    if (::chmod(path.c_str(), *wanted) == 0) changes.push_back({path, before, *wanted});
}

}  // namespace

std::vector<ModeChange> make_tree_private(const std::filesystem::path& root) {
    namespace fs = std::filesystem;
    std::vector<ModeChange> changes;
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return changes;
    tighten(root, changes, true);
    std::error_code ec;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) tighten(it->path(), changes);
    return changes;
}

void make_tree_private_logged(const std::filesystem::path& root) {
    for (const auto& change : make_tree_private(root)) {
        core::log::warn(
            kPrivateFilesTarget, "made user-only",
            {{"path", change.path.string()}, {"mode", fmt::format("{:04o} -> {:04o}", change.before, change.after)}});
    }
}

}  // namespace kestrune::desktop
