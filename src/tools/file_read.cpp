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

#include "core/unicode.hpp"
#include "tools/path_sandbox.hpp"

namespace kestrune::tools {

namespace fs = std::filesystem;
using nlohmann::json;

namespace file_read_detail {

std::string arg_text(const json& args, const char* key, std::string fallback) {
    if (args.is_object()) {
        auto it = args.find(key);
        if (it != args.end() && it->is_string()) return it->get<std::string>();
    }
    return fallback;
}

bool arg_bool(const json& args, const char* key, bool fallback) {
    if (args.is_object()) {
        auto it = args.find(key);
        if (it != args.end() && it->is_boolean()) return it->get<bool>();
    }
    return fallback;
}

// Only a non-negative whole number counts.
std::uint64_t arg_u64(const json& args, const char* key, std::uint64_t fallback) {
    if (args.is_object()) {
        auto it = args.find(key);
        if (it != args.end() && it->is_number_unsigned()) return it->get<std::uint64_t>();
        if (it != args.end() && it->is_number_integer() && it->get<std::int64_t>() >= 0)
            return static_cast<std::uint64_t>(it->get<std::int64_t>());
    }
    return fallback;
}

json path_schema(const char* description) {
    return json{{"type", "string"}, {"description", description}};
}

// One directory level, entries in the order the system gives them.
core::Result<json> list_walk(const fs::path& dir, bool recursive, int depth, std::size_t budget) {
    recursive = recursive && depth < kFileListMaxDepth;
    DIR* handle = ::opendir(dir.c_str());
    if (!handle) return core::fail(os_error_text(errno));
    json out = json::array();
    for (;;) {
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
        if (out.size() >= budget) {
            out.push_back(json{{"truncated", true}});
            ::closedir(handle);
            break;
        }
        if (is_vcs_folder_name(name)) continue;
        struct stat st{};
        if (::fstatat(dirfd(handle), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            int err = errno;
            ::closedir(handle);
            return core::fail(os_error_text(err));
        }
        const bool is_dir = S_ISDIR(st.st_mode);
        out.push_back(json{{"name", core::unicode::repair_utf8(name)},
                           {"type", is_dir ? "directory" : "file"},
                           {"size", static_cast<std::uint64_t>(st.st_size)}});
        if (recursive && is_dir) {
            auto sub = list_walk(dir / std::string(name), true, depth + 1, budget - out.size());
            if (!sub) {
                ::closedir(handle);
                return sub;
            }
            for (auto& element : *sub) out.push_back(std::move(element));
        }
    }
    return out;
}

class FileListTool final : public Tool {
public:
    std::string name() const override { return "file.list"; }
    std::string description() const override { return "List directory contents in the workspace"; }
    RiskLevel risk_level() const override { return RiskLevel::ReadOnly; }
    json input_schema() const override {
        return json{{"type", "object"},
                    {"properties",
                     {{"path", path_schema("Directory path relative to workspace root")},
                      {"recursive", {{"type", "boolean"}, {"description", "List recursively"}, {"default", false}}}}},
                    {"required", json::array({"path"})}};
    }
    ToolOutput execute(const json& args, const ToolContext& context) const override {
        const std::string path = arg_text(args, "path", ".");
        const bool recursive = arg_bool(args, "recursive", false);
        auto resolved = resolve_tool_path(path, context);
        if (!resolved) return ToolOutput::failure(resolved.error().message());
        std::error_code ec;
        if (!fs::is_directory(*resolved, ec)) return ToolOutput::failure("not a directory: " + path);
        auto entries = list_walk(*resolved, recursive, 0, kFileListBudget);
        if (!entries) return ToolOutput::failure(entries.error().message());
        return ToolOutput::ok(json{{"entries", std::move(*entries)}});
    }
};


class FileReadTool final : public Tool {
public:
    std::string name() const override { return "file.read"; }
    std::string description() const override { return "Read the contents of a file"; }
    RiskLevel risk_level() const override { return RiskLevel::ReadOnly; }
    json input_schema() const override {
        return json{{"type", "object"},
                    {"properties",
                     {{"path", path_schema("File path relative to workspace root")},
                      {"offset", {{"type", "integer"}, {"description", "Start line (1-indexed)"}, {"default", 1}}},
                      {"limit", {{"type", "integer"}, {"description", "Max lines to read"}, {"default", 2000}}}}},
                    {"required", json::array({"path"})}};
    }
    ToolOutput execute(const json& args, const ToolContext& context) const override {
        const std::string path = arg_text(args, "path", "");
        const std::uint64_t offset = arg_u64(args, "offset", 1);
        const std::uint64_t limit = arg_u64(args, "limit", 2000);
        auto resolved = resolve_tool_path(path, context);
        if (!resolved) return ToolOutput::failure(resolved.error().message());
        struct stat st{};
        if (::stat(resolved->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return ToolOutput::failure("not a file: " + path);
        if (static_cast<std::uint64_t>(st.st_size) > kFileReadMaxBytes)
            return ToolOutput::failure(fmt::format("file too large ({} bytes, max 10MB)", st.st_size));
        auto text = read_whole_file(*resolved);
        if (!text) return ToolOutput::failure("failed to read file: " + text.error().message());
        if (!core::unicode::is_valid_utf8(*text))
            return ToolOutput::failure("failed to read file: stream did not contain valid UTF-8");

        std::vector<std::string_view> lines;
        std::string_view rest = *text;
        while (!rest.empty()) {
            size_t nl = rest.find('\n');
            std::string_view line = nl == std::string_view::npos ? rest : rest.substr(0, nl);
            if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
            lines.push_back(line);
            rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        }
        const std::uint64_t total = lines.size();
        std::uint64_t start = offset == 0 ? 0 : offset - 1;
        if (start > total) start = total;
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
};

class FileStatTool final : public Tool {
public:
    std::string name() const override { return "file.stat"; }
    std::string description() const override { return "Get file metadata (size, modified time, type)"; }
    RiskLevel risk_level() const override { return RiskLevel::ReadOnly; }
    json input_schema() const override {
        return json{{"type", "object"},
                    {"properties", {{"path", path_schema("File path relative to workspace root")}}},
                    {"required", json::array({"path"})}};
    }
    ToolOutput execute(const json& args, const ToolContext& context) const override {
        const std::string path = arg_text(args, "path", "");
        auto resolved = resolve_tool_path(path, context);
        if (!resolved) return ToolOutput::failure(resolved.error().message());
        struct stat st{};
        if (::stat(resolved->c_str(), &st) != 0) return ToolOutput::failure("stat failed: " + os_error_text(errno));
        const char* type = S_ISDIR(st.st_mode) ? "directory" : S_ISREG(st.st_mode) ? "file" : "symlink";
        json modified = nullptr;
        if (st.st_mtim.tv_sec >= 0)
            modified = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000u +
                       static_cast<std::uint64_t>(st.st_mtim.tv_nsec / 1000000);
        return ToolOutput::ok(json{{"path", path},
                                   {"type", type},
                                   {"size", static_cast<std::uint64_t>(st.st_size)},
                                   {"modified_ms", std::move(modified)}});
    }
};

}  // namespace file_read_detail

ToolPtr make_file_list_tool() { return std::make_shared<const file_read_detail::FileListTool>(); }
ToolPtr make_file_read_tool() { return std::make_shared<const file_read_detail::FileReadTool>(); }
ToolPtr make_file_stat_tool() { return std::make_shared<const file_read_detail::FileStatTool>(); }

}  // namespace kestrune::tools
