#include "tools/editor_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "core/failure.hpp"
#include "core/json.hpp"
#include "core/unicode.hpp"
#include "platform/atomic_file.hpp"
#include "platform/pty.hpp"
#include "tools/workspace_search.hpp"

namespace kestrune::tools {

namespace editor_files_detail {

std::error_code last_errno() {
    return std::error_code(errno, std::system_category());
}

core::Error io_failure(std::error_code ec) {
    return core::Error(ec.message());
}

struct Entry {
    std::string name;
    std::string lower_name;
    nlohmann::json value;
    bool is_dir = false;
};

nlohmann::json entry_extension(const std::string& name) {
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return nullptr;
    return name.substr(dot + 1);
}

}  // namespace editor_files_detail

core::Result<nlohmann::json> list_directory(const ListedFolder& folder) {
    using namespace editor_files_detail;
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
        if (is_skipped_entry_name(name)) continue;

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
        value["extension"] = entry_extension(entry.name);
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

std::string not_regular_file_text(std::string_view path) {
    return fmt::format("{} is not a regular file", core::unicode::echo_excerpt(core::unicode::repair_utf8(path)));
}

std::string file_too_large_text(std::string_view path, uint64_t size, uint64_t limit) {
    constexpr double kMiB = 1024.0 * 1024.0;
    return fmt::format("{} is {:.1f} MiB, larger than the {:.0f} MiB the editor opens",
                       core::unicode::echo_excerpt(core::unicode::repair_utf8(path)), static_cast<double>(size) / kMiB,
                       static_cast<double>(limit) / kMiB);
}

namespace {

// The refusal of a file too large for the editor, with the file, its size and the limit as data.
std::unexpected<core::Error> editor_file_too_large(std::string_view path, uint64_t size, uint64_t limit) {
    constexpr double kMiB = 1024.0 * 1024.0;
    return core::fail(file_too_large_text(path, size, limit),
                      core::failure<core::FailureCode::file_too_large_for_editor>(
                          core::unicode::echo_excerpt(core::unicode::repair_utf8(path)),
                          fmt::format("{:.1f}", static_cast<double>(size) / kMiB), limit / (1024 * 1024)));
}

}  // namespace

namespace editor_files_detail {

struct OpenFile {
    platform::pty::Fd fd;
    uint64_t size = 0;
};

// Opens a file for reading and refuses it from its size, before a byte is read. It is opened
// without waiting, so a FIFO (or a device) named, or put in a file's place, is refused instead of
// waiting for a writer for ever.
core::Result<OpenFile> open_within_limit(const std::string& path_text, uint64_t limit) {
    platform::pty::Fd fd(::open(path_text.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) return std::unexpected(io_failure(last_errno()));
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return std::unexpected(io_failure(last_errno()));
    if (S_ISDIR(info.st_mode)) return std::unexpected(io_failure(std::make_error_code(std::errc::is_a_directory)));
    if (!S_ISREG(info.st_mode)) return core::fail(not_regular_file_text(path_text));
    const uint64_t size = info.st_size > 0 ? static_cast<uint64_t>(info.st_size) : 0;
    if (size > limit) return editor_file_too_large(path_text, size, limit);
    return OpenFile{std::move(fd), size};
}

// One read into `room` bytes at `into` (0 at the end of the file), tried again when a signal cut it.
core::Result<std::size_t> read_some(const platform::pty::Fd& fd, char* into, std::size_t room) {
    while (true) {
        const ssize_t n = ::read(fd.get(), into, room);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::unexpected(io_failure(last_errno()));
    }
}

// How much of `piece` ends on a whole character: a character cut by the end of a read waits for
// the next read.
std::size_t whole_utf8_prefix(std::string_view piece) {
    for (std::size_t back = 1; back <= std::min<std::size_t>(4, piece.size()); ++back) {
        const auto byte = static_cast<unsigned char>(piece[piece.size() - back]);
        if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: look further back
        std::size_t length = 1;
        if ((byte & 0xE0) == 0xC0)
            length = 2;
        else if ((byte & 0xF0) == 0xE0)
            length = 3;
        else if ((byte & 0xF8) == 0xF0)
            length = 4;
        return length > back ? piece.size() - back : piece.size();
    }
    return piece.size();
}

}  // namespace editor_files_detail

core::Result<std::string> read_text_file_as_json(const std::string& path_text, uint64_t limit, std::size_t headroom) {
    using namespace editor_files_detail;
    auto [fd, size] = TRY(open_within_limit(path_text, limit));
    // Escaping lengthens only quotes, backslashes and control characters, so the file's size is
    // nearly always the text's; the room asked for is reserved as well, untouched until used.
    std::string out;
    out.reserve(headroom + static_cast<std::size_t>(size) + 2);
    out.push_back('"');
    char piece[64 * 1024];
    std::size_t carried = 0;  // bytes of a character cut by the previous read
    uint64_t total = 0;
    while (true) {
        const std::size_t n = TRY(read_some(fd, piece + carried, sizeof piece - carried));
        if (n == 0) break;
        total += n;
        // The file grew past the limit while it was read.
        if (total > limit) return editor_file_too_large(path_text, total, limit);
        const std::string_view filled(piece, carried + n);
        const std::size_t whole = whole_utf8_prefix(filled);
        if (!core::unicode::is_valid_utf8(filled.substr(0, whole)))
            return core::fail(std::string(kInvalidUtf8StreamText));
        core::json::append_string_body(out, filled.substr(0, whole));
        carried = filled.size() - whole;
        std::memmove(piece, piece + whole, carried);
    }
    if (carried > 0) return core::fail(std::string(kInvalidUtf8StreamText));
    out.push_back('"');
    return out;
}

core::Result<std::string> read_text_file(const std::string& path_text, uint64_t limit) {
    using namespace editor_files_detail;
    auto [fd, size] = TRY(open_within_limit(path_text, limit));
    // Read in place into the one string answered; a file that grows meanwhile is cut off at the
    // limit and refused, so no read holds more than the limit.
    std::string bytes;
    // One byte beyond the size, so the end of the file is seen without growing the string.
    bytes.resize(static_cast<std::size_t>(size) + 1);
    std::size_t filled = 0;
    while (true) {
        if (filled == bytes.size()) {
            if (bytes.size() > limit) return editor_file_too_large(path_text, bytes.size(), limit);
            bytes.resize(std::min<std::size_t>(bytes.size() + 64 * 1024, static_cast<std::size_t>(limit) + 1));
        }
        const std::size_t n = TRY(read_some(fd, bytes.data() + filled, bytes.size() - filled));
        if (n == 0) break;
        filled += n;
    }
    bytes.resize(filled);
    if (!core::unicode::is_valid_utf8(bytes)) return core::fail(std::string(kInvalidUtf8StreamText));
    return bytes;
}

core::Status write_text_file(const std::string& path_text, std::string_view content) {
    using namespace editor_files_detail;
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

    struct stat existing {};
    if (::stat(target.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode))
        return std::unexpected(io_failure(std::make_error_code(std::errc::is_a_directory)));
    if (auto saved = platform::write_file_atomically(target, content); !saved)
        return std::unexpected(io_failure(std::error_code(saved.error().code(), std::system_category())));
    return core::ok();
}

}  // namespace kestrune::tools
