/*
 * Implements the read-only tools that list a folder, read a range of lines from a text file and
 * report a file's metadata. Each handler takes its arguments from JSON, opens the path through
 * open_tool_path and from then on works on the descriptor, so a path swapped later does not change
 * what is examined. Failures come back as a ToolOutput. The make functions at the end tie each
 * handler to its tool name and argument schema.
 */
#include "tools/file_read.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/failure.hpp"
#include "core/unicode.hpp"
#include "tools/git.hpp"
#include "tools/path_sandbox.hpp"
#include "tools/tool_args.hpp"

namespace kestrune::tools {

namespace fs = std::filesystem;
using nlohmann::json;

namespace file_read_detail {

// One directory level, entries in the order the system gives them. `dir_fd` is the open folder
// (taken over); subfolders are entered through their own descriptors, opened without following a
// link, so a folder swapped for a link meanwhile is not entered.
core::Result<json> list_walk(int dir_fd, bool recursive, int depth, std::size_t budget) {
    // The first folder has depth 0. A folder at kFileListMaxDepth still has its own entries
    // listed, but its subfolders are only named, not entered.
    recursive = recursive && depth < kFileListMaxDepth;
    DIR* handle = ::fdopendir(dir_fd);
    if (!handle) {
        // On success the stream owns `dir_fd` and closedir closes it; on failure it is still ours
        // to close. errno is saved first because close may overwrite it.
        const int err = errno;
        ::close(dir_fd);
        return core::fail(os_error_text(err));
    }
    json out = json::array();
    for (;;) {
        // readdir returns null both at the end and on an error, and leaves errno alone at the end,
        // so only a cleared errno tells the two apart.
        errno = 0;
        struct dirent* entry = ::readdir(handle);
        if (!entry) {
            int err = errno;
            ::closedir(handle);
            if (err != 0) return core::fail(os_error_text(err));
            break;
        }
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        // The marker comes on top of the budget and has no name, type or size, so whoever reads
        // the array must expect an element of that shape.
        if (out.size() >= budget) {
            out.push_back(json{{"truncated", true}});
            ::closedir(handle);
            break;
        }
        if (is_vcs_folder_name(name)) continue;
        struct stat st{};
        // A link is described as itself: it counts as a "file" with the link's own size and is
        // never entered. An entry that cannot be examined fails the whole listing.
        if (::fstatat(dirfd(handle), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            int err = errno;
            ::closedir(handle);
            return core::fail(os_error_text(err));
        }
        const bool is_dir = S_ISDIR(st.st_mode);
        // A file name can be any bytes, but the JSON library throws when it serialises a string
        // that is not valid UTF-8, hence the repair. The system calls keep using the raw name.
        out.push_back(json{{"name", core::unicode::repair_utf8(name)},
                           {"type", is_dir ? "directory" : "file"},
                           {"size", static_cast<std::uint64_t>(st.st_size)}});
        if (recursive && is_dir) {
            const int sub_fd = ::openat(dirfd(handle), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub_fd < 0) {
                const int err = errno;
                ::closedir(handle);
                return core::fail(os_error_text(err));
            }
            // The call owns `sub_fd` from here and closes it on every path. The subtraction cannot
            // wrap: the size was below the budget before this folder was added, so it is at most
            // equal now. This level's stream stays open meanwhile, so the depth limit also bounds
            // the descriptors held at once.
            auto sub = list_walk(sub_fd, true, depth + 1, budget - out.size());
            if (!sub) {
                ::closedir(handle);
                return sub;
            }
            // Entries of a subfolder follow directly after it in the same flat array, under their
            // bare names without the folder's path.
            for (auto& element : *sub) out.push_back(std::move(element));
        }
    }
    return out;
}

ToolOutput list_files(const json& args, const ToolContext& context) {
    const std::string path = arg_text(args, "path", ".");
    const bool recursive = arg_bool(args, "recursive", false);
    auto folder = open_tool_path(path, context, O_RDONLY | O_DIRECTORY);
    if (!folder) {
        // A missing path and a path that is not a folder get the same answer; other errors keep
        // their own text.
        const int err = folder.error().code();
        if (err == ENOENT || err == ENOTDIR)
            return ToolOutput::failure_of("not a directory: " + path,
                                          core::failure<core::FailureCode::tool_not_a_folder>(path));
        return ToolOutput::failure_of(folder.error());
    }
    // list_walk closes the descriptor itself, so it has to be released here or it would be closed
    // twice.
    auto entries = list_walk(folder->release(), recursive, 0, kFileListBudget);
    if (!entries) return ToolOutput::failure_of(entries.error());
    return ToolOutput::ok(json{{"entries", std::move(*entries)}});
}

ToolOutput read_file(const json& args, const ToolContext& context) {
    const std::string path = arg_text(args, "path", "");
    const std::uint64_t offset = arg_u64(args, "offset", 1);
    const std::uint64_t limit = arg_u64(args, "limit", 2000);
    // Opened without waiting: a FIFO or device in the file's place is refused, never waited on.
    auto file = open_tool_path(path, context, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!file) {
        const int err = file.error().code();
        if (err == ENOENT || err == ENOTDIR || err == EISDIR)
            return ToolOutput::failure_of("not a file: " + path,
                                          core::failure<core::FailureCode::tool_not_a_file>(path));
        // An error without a system code did not come from a failed system call, so its own text
        // is passed on unchanged.
        if (err == 0) return ToolOutput::failure_of(file.error());
        return ToolOutput::failure_of("failed to read file: " + file.error().message(),
                                      core::failure<core::FailureCode::tool_read_failed>());
    }
    struct stat st{};
    // Opening a folder for reading succeeds, so folders are turned away here together with FIFOs
    // and devices.
    if (::fstat(file->get(), &st) != 0 || !S_ISREG(st.st_mode))
        return ToolOutput::failure_of("not a file: " + path, core::failure<core::FailureCode::tool_not_a_file>(path));
    // Checked before anything is read into memory. The message spells the limit out in words, so
    // it must be changed along with kFileReadMaxBytes.
    if (static_cast<std::uint64_t>(st.st_size) > kFileReadMaxBytes)
        return ToolOutput::failure_of(fmt::format("file too large ({} bytes, max 10MB)", st.st_size),
                                      core::failure<core::FailureCode::tool_file_too_large>());
    auto text = read_whole_fd(file->get());
    if (!text)
        return ToolOutput::failure_of("failed to read file: " + text.error().message(),
                                      core::failure<core::FailureCode::tool_read_failed>());
    // The whole file is checked, not just the lines asked for, so one bad byte anywhere refuses
    // every range.
    if (!core::unicode::is_valid_utf8(*text))
        return ToolOutput::failure_of("failed to read file: stream did not contain valid UTF-8",
                                      core::failure<core::FailureCode::tool_not_text>());

    // The views hold no text of their own, so `text` must stay in place until `content` is built.
    const std::vector<std::string_view> lines = split_output_line_views(*text);
    const std::uint64_t total = lines.size();
    std::uint64_t start = offset == 0 ? 0 : offset - 1;
    if (start > total) start = total;
    // Comparing with what is left, rather than adding first, keeps a huge `limit` from
    // overflowing; `total - start` cannot wrap because `start` was capped above.
    const std::uint64_t end = limit > total - start ? total : start + limit;
    std::string content;
    for (std::uint64_t i = start; i < end; ++i) {
        if (i > start) content += '\n';
        content += fmt::format("{:>6}|{}", i + 1, lines[i]);
    }
    return ToolOutput::ok(json{{"path", path},
                               {"total_lines", total},
                               {"start_line", start + 1},
                               {"end_line", end},
                               {"content", std::move(content)}});
}

ToolOutput stat_file(const json& args, const ToolContext& context) {
    const std::string path = arg_text(args, "path", "");
    // O_PATH reads and waits for nothing; the metadata is that of the file the sandbox judged.
    auto file = open_tool_path(path, context, O_PATH);
    if (!file) {
        if (file.error().code() == 0) return ToolOutput::failure_of(file.error());
        const int err = file.error().code();
        // Only a missing path carries a failure code; other causes are told by their text alone.
        return ToolOutput::failure_of("stat failed: " + file.error().message(),
                                      err == ENOENT || err == ENOTDIR
                                          ? std::optional(core::failure<core::FailureCode::tool_not_found>())
                                          : std::nullopt);
    }
    struct stat st{};
    if (::fstat(file->get(), &st) != 0) return ToolOutput::failure_of("stat failed: " + os_error_text(errno));
    const char* type = S_ISDIR(st.st_mode) ? "directory" : S_ISREG(st.st_mode) ? "file" : "symlink";
    json modified = nullptr;
    // A time before 1970 stays null, since the unsigned cast would turn it into a huge number. 5 s
    // and 250000000 ns give 5250.
    if (st.st_mtim.tv_sec >= 0)
        modified = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000u +
                   static_cast<std::uint64_t>(st.st_mtim.tv_nsec / 1000000);
    return ToolOutput::ok(json{{"path", path},
                               {"type", type},
                               {"size", static_cast<std::uint64_t>(st.st_size)},
                               {"modified_ms", std::move(modified)}});
}

}  // namespace file_read_detail

ToolPtr make_file_list_tool() {
    return make_tool({"file.list", "List directory contents in the workspace", RiskLevel::ReadOnly,
                      object_schema({{"path", text_property("Directory path relative to workspace root")},
                                     {"recursive", property("boolean", "List recursively", false)}},
                                    {"path"})},
                     file_read_detail::list_files);
}

ToolPtr make_file_read_tool() {
    // The 1 and 2000 repeat the fallbacks in read_file, so both places must change together.
    const json properties{{"path", text_property("File path relative to workspace root")},
                          {"offset", property("integer", "Start line (1-indexed)", 1)},
                          {"limit", property("integer", "Max lines to read", 2000)}};
    return make_tool(
        {"file.read", "Read the contents of a file", RiskLevel::ReadOnly, object_schema(properties, {"path"})},
        file_read_detail::read_file);
}

// Folders are accepted as well: stat_file answers them with the type "directory".
ToolPtr make_file_stat_tool() {
    const json path = text_property("File path relative to workspace root");
    return make_tool({"file.stat", "Get file metadata (size, modified time, type)", RiskLevel::ReadOnly,
                      object_schema({{"path", path}}, {"path"})},
                     file_read_detail::stat_file);
}

}  // namespace kestrune::tools
