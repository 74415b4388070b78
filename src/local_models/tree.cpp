/*
 * Lists and copies directory trees, names the JSON files kept under a root, and reads or replaces
 * file text. Both walks recurse and look at entries without following links, so a link cycle
 * cannot trap them. They differ on trouble: listing passes over what it cannot read, while copying
 * returns an error when an entry cannot be examined or written. The copy hands the top folder down
 * unchanged, because each link is judged against the whole tree and not the folder it sits in.
 */
#include "local_models/tree.hpp"

#include "platform/atomic_file.hpp"
#include "platform/os_error.hpp"
#include "tools/path_sandbox.hpp"

namespace kestrune::local_models {
namespace tree_detail {
namespace fs = std::filesystem;

// Keeps the numeric code and the kind "io" beside the text, where file_error_text gives the text
// alone.
core::Error io_error(const std::error_code& ec) {
    return core::Error(tools::os_error_text(ec), ec.value()).with_kind("io");
}

// Whether `path` (already lexically normal and absolute) lies inside `root` or is it.
bool lexically_inside(const fs::path& path, const fs::path& root) {
    const fs::path rel = path.lexically_relative(root);
    // An empty result means that no relative path exists, for example between an absolute and a
    // relative path.
    if (rel.empty()) return false;
    auto first = rel.begin();
    // Only a whole first component of ".." leaves the root: "/a/c" seen from "/a/b" is "../c",
    // while a file named "..x" is inside. The root itself gives ".".
    return first == rel.end() || *first != "..";
}

// The target a link at `link` should get in the copy, or nothing when its target leaves `root`.
// The target is taken as written and also resolved on disk, so "a/../x" through a linked "a"
// cannot slip out.
std::optional<fs::path> inside_link_target(const fs::path& link, const fs::path& root) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(link, ec);
    if (ec || target.empty()) return std::nullopt;
    const fs::path absolute_root = fs::absolute(root, ec).lexically_normal();
    if (ec) return std::nullopt;
    const fs::path absolute_link = fs::absolute(link, ec);
    if (ec) return std::nullopt;
    // A relative target counts from the folder of the link, not from the working directory.
    const fs::path resolved = (target.is_absolute() ? target : absolute_link.parent_path() / target).lexically_normal();
    if (!lexically_inside(resolved, absolute_root)) return std::nullopt;
    // The root is resolved too, since it may itself be reached through a link and would then not
    // match the resolved target. The weak form accepts a target that does not exist.
    const fs::path real_root = fs::weakly_canonical(absolute_root, ec);
    if (ec) return std::nullopt;
    const fs::path real_target = fs::weakly_canonical(resolved, ec);
    if (ec || !lexically_inside(real_target, real_root)) return std::nullopt;
    // A relative target works unchanged in the copy. An absolute one would still point into the
    // old tree, so it is made relative: a link in "/r/models" to "/r/models/b/x" becomes "b/x".
    if (!target.is_absolute()) return target;
    return resolved.lexically_relative(absolute_link.parent_path());
}

// A folder is added before its contents, and links are listed but not entered.
void list_into(const fs::path& folder, std::vector<fs::path>& out) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return;
        const fs::path path = it->path();
        std::error_code status_ec;
        const auto status = it->symlink_status(status_ec);
        if (status_ec) continue;
        out.push_back(path);
        if (fs::is_directory(status)) list_into(path, out);
    }
}

// Merges into a destination that already exists. Links leading out of the root are left out
// without an error, as are entries that are neither links, folders nor regular files.
core::Status copy_into(const fs::path& source, const fs::path& destination, const fs::path& root) {
    std::error_code ec;
    fs::create_directories(destination, ec);
    if (ec) return core::fail(io_error(ec));
    fs::directory_iterator it(source, ec);
    if (ec) return core::fail(io_error(ec));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return core::fail(io_error(ec));
        const fs::path from = it->path();
        const fs::path to = destination / from.filename();
        const auto status = it->symlink_status(ec);
        if (ec) return core::fail(io_error(ec));
        if (fs::is_symlink(status)) {
            auto target = inside_link_target(from, root);
            if (!target) continue;
            const auto existing = fs::symlink_status(to, ec);
            // A real folder already in the destination is kept, and the link is not copied.
            if (fs::is_directory(existing)) continue;
            if (fs::exists(existing)) {
                // create_symlink fails on an existing name, so an old file or link has to go
                // first.
                fs::remove(to, ec);
                if (ec) return core::fail(io_error(ec));
            }
            fs::create_symlink(*target, to, ec);
            if (ec) return core::fail(io_error(ec));
        } else if (fs::is_directory(status)) {
            TRY(copy_into(from, to, root));
            // Set after the contents are copied, because a folder without write permission would
            // refuse new entries.
            fs::permissions(to, status.permissions(), ec);
            if (ec) return core::fail(io_error(ec));
        } else if (fs::is_regular_file(status)) {
            // A link of the same name in the destination is replaced, never written through.
            if (fs::is_symlink(fs::symlink_status(to, ec))) fs::remove(to, ec);
            fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
            if (ec) return core::fail(io_error(ec));
            fs::permissions(to, status.permissions(), ec);
            if (ec) return core::fail(io_error(ec));
        }
    }
    return core::ok();
}
}  // namespace tree_detail

std::filesystem::path manifest_path(const std::filesystem::path& root) {
    return root / "models" / "manifest.json";
}
std::filesystem::path parameters_path(const std::filesystem::path& root) {
    return root / "models" / "parameters.json";
}
std::filesystem::path activity_path(const std::filesystem::path& root) {
    return root / "activity.json";
}

core::Status write_json_text_atomic(const std::filesystem::path& target, const std::string& text) {
    // An error with a system code is reduced to the system's text; one with code 0 is returned
    // unchanged.
    auto done = platform::replace_file_via_json_tmp(target, text, platform::TempOnFailedRename::keep);
    if (!done && done.error().code() != 0) return core::fail(platform::os_error_text(done.error().code()));
    return done;
}

std::vector<std::filesystem::path> list_tree(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> out;
    tree_detail::list_into(folder, out);
    return out;
}

core::Status copy_tree(const std::filesystem::path& source, const std::filesystem::path& destination) {
    // The source doubles as the root that links must stay within.
    return tree_detail::copy_into(source, destination, source);
}

core::Result<std::optional<std::string>> read_optional_file(const std::filesystem::path& path) {
    std::error_code ec;
    const bool present = std::filesystem::exists(path, ec);
    // A missing file does not set the error code, so only a failed check, such as a folder that
    // may not be searched, ends here. Callers can thus tell "absent" from "unknown".
    if (ec) return core::fail(file_error_text(ec));
    if (!present) return std::optional<std::string>();
    auto text = tools::read_whole_file(path);
    if (!text) return core::fail(std::move(text).error());
    return std::optional<std::string>(std::move(*text));
}

std::string file_error_text(const std::error_code& ec) {
    return tools::os_error_text(ec);
}

}  // namespace kestrune::local_models
