#include "local_models/runtime_archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/ignore_error.hpp"
#include "core/uuid.hpp"
#include "local_models/archive_library.hpp"
#include "tools/path_sandbox.hpp"

namespace kestrune::local_models {
namespace runtime_archive_detail {
namespace fs = std::filesystem;

std::mutex& unpack_mutex() {
    static std::mutex mutex;
    return mutex;
}

core::Error os_failure(int err) {
    return core::Error(tools::os_error_text(err), err).with_kind("io");
}
core::Error fs_failure(const std::error_code& ec) {
    return core::Error(tools::os_error_text(ec), ec.value()).with_kind("io");
}

core::Error refused(std::string_view name, std::string_view why) {
    return core::Error(fmt::format("archive entry \"{}\" {}", name, why)).with_kind("archive");
}

core::Error reader_failure(const ArchiveLibrary& lib, struct archive* reader) {
    const char* text = lib.error_string(reader);
    return core::Error(text && *text ? std::string(text) : std::string("the archive could not be read"))
        .with_kind("archive");
}

// The entry's name as a relative path inside the target: refused when absolute or holding "..";
// empty for the target folder itself ("./").
core::Result<fs::path> entry_relative_path(std::string_view name) {
    if (name.empty()) return core::fail(refused(name, "has no name"));
    if (name.front() == '/') return core::fail(refused(name, "has an absolute path"));
    fs::path out;
    for (const auto& part : fs::path(name)) {
        if (part == "..") return core::fail(refused(name, "leaves the target folder"));
        if (part.empty() || part == ".") continue;
        out /= part;
    }
    return out;
}

// Makes every folder above `rel` inside `root`; an existing link or file on the way is refused,
// so nothing is ever written through a link.
core::Status make_parents(const fs::path& root, const fs::path& rel, std::string_view name) {
    fs::path at = root;
    const fs::path parent = rel.parent_path();
    for (const auto& part : parent) {
        at /= part;
        std::error_code ec;
        const auto status = fs::symlink_status(at, ec);
        if (fs::is_directory(status)) continue;
        if (fs::exists(status)) return core::fail(refused(name, "would be written through a link or a file"));
        fs::create_directory(at, ec);
        if (ec) return core::fail(fs_failure(ec));
    }
    return core::ok();
}

// Clears the place of a non-folder entry: a file or link of that name is replaced, a folder is not.
core::Status clear_place(const fs::path& at, std::string_view name) {
    std::error_code ec;
    const auto status = fs::symlink_status(at, ec);
    if (!fs::exists(status)) return core::ok();
    if (fs::is_directory(status)) return core::fail(refused(name, "clashes with a folder"));
    fs::remove(at, ec);
    if (ec) return core::fail(fs_failure(ec));
    return core::ok();
}

core::Status write_file(const ArchiveLibrary& lib, struct archive* reader, const fs::path& at, mode_t entry_mode) {
    const int fd = ::open(at.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return core::fail(os_failure(errno));
    auto close_fd = std::unique_ptr<const int, void (*)(const int*)>(&fd, [](const int* f) { ::close(*f); });
    for (;;) {
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        const int r = lib.data_block(reader, &block, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        // A warning (a bad ZIP checksum among them) fails the unpack like an error.
        if (r != ARCHIVE_OK) return core::fail(reader_failure(lib, reader));
        const char* data = static_cast<const char*>(block);
        while (size > 0) {
            const ssize_t n = ::pwrite(fd, data, size, offset);
            if (n < 0) {
                if (errno == EINTR) continue;
                return core::fail(os_failure(errno));
            }
            data += n;
            size -= static_cast<size_t>(n);
            offset += n;
        }
    }
    // Readable by all, written by the owner, executable as the entry says.
    if (::fchmod(fd, 0644 | (entry_mode & 0111)) != 0) return core::fail(os_failure(errno));
    return core::ok();
}

// A link's target must stay inside the folder: as written, and once every link is in place,
// as resolved on disk (a link to "." followed by ".." would otherwise step out).
core::Status check_link_written(std::string_view name, const fs::path& rel, std::string_view target) {
    if (target.empty() || target.front() == '/') return core::fail(refused(name, "links outside the target folder"));
    const fs::path resolved = (rel.parent_path() / fs::path(target)).lexically_normal();
    if (resolved.empty() || *resolved.begin() == "..")
        return core::fail(refused(name, "links outside the target folder"));
    return core::ok();
}

core::Status check_links_resolved(const fs::path& root, const std::vector<std::pair<std::string, fs::path>>& links) {
    std::error_code ec;
    const fs::path real_root = fs::canonical(root, ec);
    if (ec) return core::fail(fs_failure(ec));
    for (const auto& [name, rel] : links) {
        const fs::path real = fs::weakly_canonical(root / rel, ec);
        if (ec || !tools::is_within_folder(real, real_root))
            return core::fail(refused(name, "links outside the target folder"));
    }
    return core::ok();
}

core::Status unpack_into(std::string_view bytes, const fs::path& root) {
    const ArchiveLibrary& lib = *TRY(archive_library());
    std::unique_ptr<struct archive, int (*)(struct archive*)> reader(lib.read_new(), lib.read_free);
    if (!reader) return core::fail("the archive reader could not be created");
    lib.support_format_zip(reader.get());
    lib.support_format_tar(reader.get());
    lib.support_filter_gzip(reader.get());
    if (lib.open_memory(reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
        return core::fail(reader_failure(lib, reader.get()));
    std::vector<std::pair<std::string, fs::path>> links;
    for (;;) {
        struct archive_entry* entry = nullptr;
        const int r = lib.next_header(reader.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK) return core::fail(reader_failure(lib, reader.get()));
        const char* raw_name = lib.entry_pathname(entry);
        const std::string name = raw_name ? raw_name : "";
        const fs::path rel = TRY(entry_relative_path(name));
        if (lib.entry_hardlink(entry)) return core::fail(refused(name, "is a hard link"));
        const auto type = lib.entry_filetype(entry);
        if (rel.empty()) {
            if (type == AE_IFDIR) continue;
            return core::fail(refused(name, "has no name"));
        }
        TRY(make_parents(root, rel, name));
        const fs::path at = root / rel;
        if (type == AE_IFDIR) {
            std::error_code ec;
            const auto status = fs::symlink_status(at, ec);
            if (fs::is_directory(status)) continue;
            if (fs::exists(status)) return core::fail(refused(name, "clashes with a file"));
            fs::create_directory(at, ec);
            if (ec) return core::fail(fs_failure(ec));
        } else if (type == AE_IFREG) {
            TRY(clear_place(at, name));
            TRY(write_file(lib, reader.get(), at, lib.entry_perm(entry)));
        } else if (type == AE_IFLNK) {
            const char* raw_target = lib.entry_symlink(entry);
            const std::string target = raw_target ? raw_target : "";
            TRY(check_link_written(name, rel, target));
            TRY(clear_place(at, name));
            std::error_code ec;
            fs::create_symlink(target, at, ec);
            if (ec) return core::fail(fs_failure(ec));
            links.emplace_back(name, rel);
        } else {
            return core::fail(refused(name, "is not a file, folder or link"));
        }
    }
    return check_links_resolved(root, links);
}

// Replaces `target` with `staged`: the old folder is set aside first and put back when the move
// fails, then removed.
core::Status swap_into_place(const fs::path& staged, const fs::path& target, const std::string& tag) {
    std::error_code ec;
    const fs::path old = target.parent_path() / ("." + target.filename().string() + ".old-" + tag);
    const bool had_target = fs::exists(fs::symlink_status(target, ec));
    if (had_target) {
        fs::rename(target, old, ec);
        if (ec) return core::fail(fs_failure(ec));
    }
    fs::rename(staged, target, ec);
    if (ec) {
        const auto moved = ec;
        if (had_target) {
            std::error_code back;
            fs::rename(old, target, back);
        }
        return core::fail(fs_failure(moved));
    }
    if (had_target) {
        fs::remove_all(old, ec);
        if (ec) core::log_ignored_error("the replaced runtime folder stays behind", fs_failure(ec));
    }
    return core::ok();
}

}  // namespace runtime_archive_detail

core::Status unpack_runtime_archive(std::string_view archive, const std::filesystem::path& target,
                                    const StagedCheck& check) {
    namespace d = runtime_archive_detail;
    namespace fs = std::filesystem;
    std::lock_guard lock(d::unpack_mutex());
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return core::fail(d::fs_failure(ec));
    const std::string tag = core::new_uuid_v7();
    const fs::path staged = target.parent_path() / ("." + target.filename().string() + ".staging-" + tag);
    fs::create_directory(staged, ec);
    if (ec) return core::fail(d::fs_failure(ec));
    auto done = d::unpack_into(archive, staged);
    if (done && check) done = check(staged);
    if (done) done = d::swap_into_place(staged, target, tag);
    if (!done) {
        fs::remove_all(staged, ec);
        if (ec) core::log_ignored_error("a staged runtime folder stays behind", d::fs_failure(ec));
    }
    return done;
}

}  // namespace kestrune::local_models
