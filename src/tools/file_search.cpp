#include "tools/file_search.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <vector>

#include "core/regex.hpp"
#include "core/unicode.hpp"
#include "tools/path_sandbox.hpp"
#include "tools/tool_args.hpp"

namespace kestrune::tools {

namespace fs = std::filesystem;
using nlohmann::json;

std::string glob_to_regex(std::string_view pattern) {
    std::string out = "^";
    size_t pos = 0;
    while (pos < pattern.size()) {
        size_t start = pos;
        char32_t c = core::unicode::decode_next(pattern, pos);
        if (c == U'*') {
            out += ".*";
        } else if (c == U'?') {
            out += ".";
        } else {
            out += core::regex::quote(pattern.substr(start, pos - start));
        }
    }
    out += "$";
    return out;
}

namespace file_search_detail {

struct SearchWalk {
    const core::regex::Regex* regex;
    std::vector<std::string>* matches;
};

// `dir_fd` is the open folder (taken over), `relative` its path below the search root ("" for the
// root itself). Subfolders are entered through descriptors opened without following a link, so a
// folder swapped for a link meanwhile is not entered.
void search_walk(const SearchWalk& walk, int dir_fd, const std::string& relative, int depth) {
    if (walk.matches->size() >= kFileSearchMaxMatches) {
        ::close(dir_fd);
        return;
    }
    DIR* handle = ::fdopendir(dir_fd);
    if (!handle) {
        ::close(dir_fd);
        return;
    }
    for (;;) {
        if (walk.matches->size() >= kFileSearchMaxMatches) break;
        struct dirent* entry = ::readdir(handle);
        if (!entry) break;
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (is_vcs_folder_name(name)) continue;
        std::string entry_relative = relative.empty() ? std::string(name) : relative + "/" + std::string(name);
        std::string shown = core::unicode::repair_utf8(name);
        if (walk.regex->full_match(shown)) walk.matches->push_back(core::unicode::repair_utf8(entry_relative));

        bool is_dir = false;
        if (entry->d_type == DT_DIR) {
            is_dir = true;
        } else if (entry->d_type == DT_UNKNOWN) {
            struct stat st{};
            is_dir = ::fstatat(dirfd(handle), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        if (is_dir && depth < kFileSearchMaxDepth) {
            const int sub = ::openat(dirfd(handle), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0) search_walk(walk, sub, entry_relative, depth + 1);
        }
    }
    ::closedir(handle);
}

ToolOutput search_files(const json& args, const ToolContext& context) {
    const std::string pattern = arg_text(args, "pattern", "*");
    const std::string path = arg_text(args, "path", ".");
    auto folder = open_tool_path(path, context, O_RDONLY | O_DIRECTORY);
    // A refusal of the sandbox is the answer; a search root that is missing or no folder has no
    // matches.
    if (!folder && folder.error().code() == 0) return ToolOutput::failure_of(folder.error());
    // Compiled once per call: every character is quoted, so only an engine limit can refuse it.
    auto regex = core::regex::Regex::compile(glob_to_regex(pattern));
    if (!regex) return ToolOutput::failure_of("invalid pattern: " + regex.error().message());
    std::vector<std::string> matches;
    if (folder) search_walk(SearchWalk{&*regex, &matches}, folder->release(), "", 0);
    return ToolOutput::ok(json{{"matches", std::move(matches)}});
}

}  // namespace file_search_detail

ToolPtr make_file_search_tool() {
    json properties{{"pattern", text_property("Glob pattern (e.g. *.rs)")},
                    {"path", property("string", "Search root relative to workspace", ".")}};
    return make_tool({"file.search", "Search for files by name pattern in the workspace", RiskLevel::ReadOnly,
                      object_schema(std::move(properties), {"pattern"})},
                     file_search_detail::search_files);
}

}  // namespace kestrune::tools
