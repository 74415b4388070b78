#include "tools/file_search.hpp"

#include <dirent.h>
#include <sys/stat.h>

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

// `relative` is the folder's path below the search root ("" for the root itself).
void search_walk(const SearchWalk& walk, const std::string& dir, const std::string& relative, int depth) {
    if (walk.matches->size() >= kFileSearchMaxMatches) return;
    DIR* handle = ::opendir(dir.c_str());
    if (!handle) return;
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
            search_walk(walk, dir + "/" + std::string(name), entry_relative, depth + 1);
        }
    }
    ::closedir(handle);
}

ToolOutput search_files(const json& args, const ToolContext& context) {
    const std::string pattern = arg_text(args, "pattern", "*");
    const std::string path = arg_text(args, "path", ".");
    auto resolved = resolve_tool_path(path, context);
    if (!resolved) return ToolOutput::failure(resolved.error().message());
    // Compiled once per call: every character is quoted, so only an engine limit can refuse it.
    auto regex = core::regex::Regex::compile(glob_to_regex(pattern));
    if (!regex) return ToolOutput::failure("invalid pattern: " + regex.error().message());
    std::vector<std::string> matches;
    search_walk(SearchWalk{&*regex, &matches}, resolved->string(), "", 0);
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
