#include "desktop/commands/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "core/hex.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/unicode.hpp"
#include "desktop/blocking_body.hpp"
#include "desktop/dispatcher.hpp"
#include "desktop/error_text.hpp"
#include "desktop/state.hpp"
#include "desktop/workspace_folder.hpp"
#include "tools/workspace_search.hpp"

namespace kestrune::desktop {

namespace files_cmd {

constexpr std::string_view kTarget = "kestrune_desktop_lib::commands";

std::error_code last_errno() {
    return std::error_code(errno, std::system_category());
}

core::Error io_failure(std::error_code ec) {
    return core::Error(io_error_text(ec));
}

struct Entry {
    std::string name;
    std::string lower_name;
    nlohmann::json value;
    bool is_dir = false;
};

nlohmann::json extension_of(const std::string& name) {
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return nullptr;
    return name.substr(dot + 1);
}

core::Result<nlohmann::json> list_directory(const tools::ListedFolder& folder) {
    const std::filesystem::path& dir = folder.path();
    DIR* stream = ::opendir(dir.c_str());
    if (stream == nullptr) return std::unexpected(io_failure(last_errno()));
    const int dir_fd = ::dirfd(stream);

    std::vector<Entry> entries;
    while (true) {
        errno = 0;
        dirent* raw = ::readdir(stream);
        if (raw == nullptr) break;  // the end, or an entry that cannot be read: the listing stops either way
        std::string name(raw->d_name);
        if (name.starts_with('.')) continue;
        if (tools::is_skipped_entry_name(name)) continue;

        // Links are described, not followed.
        struct stat info {};
        if (::fstatat(dir_fd, raw->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;

        Entry entry;
        entry.is_dir = S_ISDIR(info.st_mode);
        entry.name = core::unicode::repair_utf8(name);
        entry.lower_name = core::unicode::to_lower_full(entry.name);
        nlohmann::json value = nlohmann::json::object();
        value["name"] = entry.name;
        value["path"] = core::unicode::repair_utf8((dir / name).string());
        value["is_dir"] = entry.is_dir;
        if (entry.is_dir) {
            value["size"] = nullptr;
        } else {
            value["size"] = static_cast<uint64_t>(info.st_size);
        }
        value["extension"] = extension_of(entry.name);
        if (info.st_mtim.tv_sec < 0) {
            value["modified_ms"] = nullptr;
        } else {
            value["modified_ms"] =
                static_cast<int64_t>(info.st_mtim.tv_sec) * 1000 + static_cast<int64_t>(info.st_mtim.tv_nsec / 1000000);
        }
        entry.value = std::move(value);
        entries.push_back(std::move(entry));
    }
    ::closedir(stream);

    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (a.is_dir != b.is_dir) return a.is_dir;
        return a.lower_name < b.lower_name;
    });
    if (entries.size() > kMaxDirectoryEntries) entries.resize(kMaxDirectoryEntries);

    nlohmann::json out = nlohmann::json::array();
    for (auto& entry : entries) out.push_back(std::move(entry.value));
    return out;
}

}  // namespace files_cmd

std::string file_too_large_text(std::string_view path, uint64_t size, uint64_t limit) {
    constexpr double kMiB = 1024.0 * 1024.0;
    return fmt::format("{} is {:.1f} MiB, larger than the {:.0f} MiB the editor opens",
                       core::unicode::echo_excerpt(core::unicode::repair_utf8(path)), static_cast<double>(size) / kMiB,
                       static_cast<double>(limit) / kMiB);
}

core::Result<std::string> read_text_file(const std::string& path_text, uint64_t limit) {
    using files_cmd::io_failure;
    using files_cmd::last_errno;
    int fd = ::open(path_text.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(io_failure(last_errno()));
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        auto ec = last_errno();
        ::close(fd);
        return std::unexpected(io_failure(ec));
    }
    const uint64_t size = info.st_size > 0 ? static_cast<uint64_t>(info.st_size) : 0;
    if (size > limit) {
        ::close(fd);
        return core::fail(file_too_large_text(path_text, size, limit));
    }
    // Read in place into the one string answered; a file that grows meanwhile is cut off at the
    // limit and refused, so no read holds more than the limit.
    std::string bytes;
    // One byte beyond the size, so the end of the file is seen without growing the string.
    bytes.resize(static_cast<std::size_t>(size) + 1);
    std::size_t filled = 0;
    while (true) {
        if (filled == bytes.size()) {
            if (bytes.size() > limit) {
                ::close(fd);
                return core::fail(file_too_large_text(path_text, bytes.size(), limit));
            }
            bytes.resize(std::min<std::size_t>(bytes.size() + 64 * 1024, static_cast<std::size_t>(limit) + 1));
        }
        ssize_t n = ::read(fd, bytes.data() + filled, bytes.size() - filled);
        if (n < 0) {
            if (errno == EINTR) continue;
            auto ec = last_errno();
            ::close(fd);
            return std::unexpected(io_failure(ec));
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    ::close(fd);
    bytes.resize(filled);
    if (!core::unicode::is_valid_utf8(bytes)) return core::fail(std::string(kInvalidUtf8StreamText));
    return bytes;
}

namespace files_cmd {

core::Result<nlohmann::json> read_file(const std::string& path_text) {
    auto text = read_text_file(path_text);
    if (!text) return std::unexpected(std::move(text).error());
    return nlohmann::json(std::move(*text));
}

std::error_code write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_errno();
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

std::string temp_suffix() {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    std::string out;
    auto bits = rng();
    for (int i = 0; i < 12; ++i, bits >>= 4) out += core::kHexDigits[bits & 0xf];
    return out;
}

// Saves `content` by writing a hidden sibling and renaming it over the target, so a failed save
// leaves the previous content whole (writing in place could cut the file short). The target
// keeps its permission bits, and a link is written through to the file it names.
core::Result<nlohmann::json> write_file(const std::string& path_text, const std::string& content) {
    std::filesystem::path target(path_text);
    std::error_code ec;
    if (target.has_parent_path()) {
        std::filesystem::create_directories(target.parent_path(), ec);
        if (ec) return std::unexpected(io_failure(ec));
    }
    if (std::filesystem::is_symlink(target, ec)) {
        auto resolved = std::filesystem::weakly_canonical(target, ec);
        if (!ec) target = resolved;
    }

    mode_t mode = 0666;
    struct stat existing {};
    bool exists = ::stat(target.c_str(), &existing) == 0;
    if (exists) {
        if (S_ISDIR(existing.st_mode))
            return std::unexpected(io_failure(std::make_error_code(std::errc::is_a_directory)));
        mode = existing.st_mode & 07777;
    }

    auto temp = target;
    // A short fixed-length name, so a target whose name is near the length limit can still be saved.
    temp.replace_filename(".kestrune-save-" + temp_suffix() + ".tmp");
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return std::unexpected(io_failure(last_errno()));
    auto failed = [&](std::error_code cause) -> core::Result<nlohmann::json> {
        ::close(fd);
        ::unlink(temp.c_str());
        return std::unexpected(io_failure(cause));
    };
    // open() applied the umask; an existing file keeps exactly its own bits.
    if (exists && ::fchmod(fd, mode) != 0) return failed(last_errno());
    if (auto wrote = write_all(fd, content)) return failed(wrote);
    if (::fsync(fd) != 0) return failed(last_errno());
    if (::close(fd) != 0) {
        auto cause = last_errno();
        ::unlink(temp.c_str());
        return std::unexpected(io_failure(cause));
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        auto cause = last_errno();
        ::unlink(temp.c_str());
        return std::unexpected(io_failure(cause));
    }
    return nlohmann::json(nullptr);
}

}  // namespace files_cmd

void register_files(Dispatcher& dispatcher) {
    register_command(dispatcher,
                     CommandSpec{"list_directory",
                                 RunKind::task,
                                 true,
                                 {ArgSpec::of("path", ArgKind::text)},
                                 [](CommandContext& ctx, const Args& args) -> core::Result<nlohmann::json> {
                                     auto folder = TRY(listed_folder_arg(ctx.state, args.text("path")));
                                     return on_blocking_pool([folder] { return files_cmd::list_directory(folder); });
                                 }});
    register_command(dispatcher, CommandSpec{"read_file_content",
                                             RunKind::task,
                                             true,
                                             {ArgSpec::of("path", ArgKind::text)},
                                             [](CommandContext& ctx, const Args& args) -> core::Result<nlohmann::json> {
                                                 std::string path =
                                                     TRY(workspace_file_arg(ctx.state, args.text("path"))).string();
                                                 return on_blocking_pool([path] { return files_cmd::read_file(path); });
                                             }});
    register_command(dispatcher,
                     CommandSpec{"write_file_content",
                                 RunKind::task,
                                 true,
                                 {ArgSpec::of("path", ArgKind::text), ArgSpec::of("content", ArgKind::text)},
                                 [](CommandContext& ctx, const Args& args) -> core::Result<nlohmann::json> {
                                     std::string path = TRY(workspace_file_arg(ctx.state, args.text("path"))).string();
                                     std::string content = args.text("content");
                                     return on_blocking_pool(
                                         [path, content] { return files_cmd::write_file(path, content); });
                                 }});
}

}  // namespace kestrune::desktop
