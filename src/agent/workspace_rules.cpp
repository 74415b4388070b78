#include "agent/workspace_rules.hpp"

#include <algorithm>
#include <fstream>
#include <set>
#include <vector>

#include "core/unicode.hpp"
#include "tools/skill/skill_document.hpp"

namespace kestrune::agent {

namespace workspace_rules_detail {

namespace fs = std::filesystem;

struct Candidate {
    std::string display_name;
    fs::path path;
    bool cursor_rule = false;  // an ".mdc" file: its front matter is Cursor's, not the rule's
};

bool inside(const fs::path& root, const fs::path& path) {
    auto r = root.begin();
    auto p = path.begin();
    for (; r != root.end(); ++r, ++p) {
        if (p == path.end() || *r != *p) return false;
    }
    return true;
}

// Whether the extension is `want` (".md", ".mdc") in any letter case.
bool has_extension(const fs::path& path, std::string_view want) {
    const std::string ext = path.extension().string();
    if (ext.size() != want.size()) return false;
    for (std::size_t i = 0; i < ext.size(); ++i) {
        const char c = ext[i] >= 'A' && ext[i] <= 'Z' ? static_cast<char>(ext[i] - 'A' + 'a') : ext[i];
        if (c != want[i]) return false;
    }
    return true;
}

std::string display_name_of(const fs::path& root, const fs::path& file) {
    // Lexical, so a link shows its own place in the rule folder, not its target's.
    fs::path rel = file.lexically_relative(root);
    std::string name;
    if (!rel.empty() && *rel.begin() != "..") {
        name = rel.generic_string();
    } else if (file.has_filename()) {
        name = file.filename().string();
    } else {
        name = file.string();
    }
    std::replace(name.begin(), name.end(), '\\', '/');
    return name;
}

// Depth-first over one rule folder: level 0 is the folder itself, folders deeper than the limit
// or already read are not read; every entry must resolve inside the workspace. Cursor's folder
// also holds its own ".mdc" rule files.
std::vector<Candidate> rule_folder_files(const fs::path& root, const fs::path& folder, bool cursor) {
    std::vector<Candidate> found;
    std::set<fs::path> visited;
    std::vector<std::pair<fs::path, std::size_t>> stack{{folder, 0}};
    while (!stack.empty()) {
        auto [dir, level] = stack.back();
        stack.pop_back();
        if (level > kMaxRuleFolderDepth || !visited.insert(dir).second) continue;
        std::error_code ec;
        fs::directory_iterator it(dir, ec);
        if (ec) continue;
        std::vector<fs::path> subfolders;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            std::error_code cec;
            fs::path canonical = fs::canonical(it->path(), cec);
            if (cec || !inside(root, canonical)) continue;
            std::error_code sec;
            auto status = fs::status(canonical, sec);
            if (sec) continue;
            if (fs::is_directory(status)) {
                subfolders.push_back(canonical);
            } else if (has_extension(it->path(), ".md")) {
                found.push_back({display_name_of(root, it->path()), canonical});
            } else if (cursor && has_extension(it->path(), ".mdc")) {
                found.push_back({display_name_of(root, it->path()), canonical, true});
            }
        }
        // Reverse so the first entry is read first from the stack.
        std::sort(subfolders.begin(), subfolders.end());
        for (auto sub = subfolders.rbegin(); sub != subfolders.rend(); ++sub) stack.emplace_back(*sub, level + 1);
    }
    std::stable_sort(found.begin(), found.end(),
                     [](const Candidate& a, const Candidate& b) { return a.display_name < b.display_name; });
    return found;
}

// Reads at most kMaxRuleFileBytes + 1 bytes; nothing on failure. A Cursor rule's front matter (a
// block between "---" lines at the top: its globs and when to apply it) is left out.
std::optional<std::string> read_rule_file(const fs::path& path, bool cursor_rule) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string buffer(kMaxRuleFileBytes + 1, '\0');
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    if (in.bad()) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(in.gcount()));
    const bool cut = buffer.size() > kMaxRuleFileBytes;
    std::string text = core::unicode::repair_utf8(std::string_view(buffer).substr(0, kMaxRuleFileBytes));
    if (cut) text += "\xE2\x80\xA6";
    if (cursor_rule) {
        tools::SkillFileText read = tools::read_skill_file_text(text);
        if (read.has_front_matter) return std::move(read.body);
    }
    return std::string(core::unicode::trim_unicode(text));
}

}  // namespace workspace_rules_detail

std::optional<std::filesystem::path> resolve_inside_root(const std::filesystem::path& canonical_root,
                                                         const std::filesystem::path& relative) {
    namespace fs = std::filesystem;
    if (relative.empty() || relative.has_root_path()) return std::nullopt;
    for (const auto& component : relative) {
        if (component == "..") return std::nullopt;
    }
    fs::path joined = canonical_root / relative;
    std::error_code ec;
    if (!fs::exists(joined, ec) || ec) return std::nullopt;
    fs::path canonical = fs::canonical(joined, ec);
    if (ec || !workspace_rules_detail::inside(canonical_root, canonical)) return std::nullopt;
    return canonical;
}

std::string load_workspace_rules(const std::filesystem::path& workspace_root) {
    namespace fs = std::filesystem;
    namespace d = workspace_rules_detail;
    std::error_code ec;
    fs::path root = fs::canonical(workspace_root, ec);
    if (ec || !fs::is_directory(root, ec)) return {};

    std::vector<d::Candidate> candidates;
    for (const char* name : {"AGENTS.md", "CLAUDE.md"}) {
        if (auto path = resolve_inside_root(root, name); path && fs::is_regular_file(*path, ec)) {
            candidates.push_back({name, *path});
        }
    }
    for (const std::string_view folder : {".kestrune/rules", ".cursor/rules"}) {
        auto path = resolve_inside_root(root, folder);
        if (!path || !fs::is_directory(*path, ec)) continue;
        auto files = d::rule_folder_files(root, *path, folder == ".cursor/rules");
        candidates.insert(candidates.end(), files.begin(), files.end());
    }

    struct Rule {
        std::string name;
        std::string content;
    };
    std::vector<Rule> rules;
    std::set<fs::path> taken;
    std::size_t total = 0;
    for (const auto& candidate : candidates) {
        if (rules.size() >= kMaxWorkspaceRules) break;
        if (!taken.insert(candidate.path).second) continue;
        // Canonical paths have their links resolved; the link test guards a path that changed since.
        std::error_code sec;
        auto status = fs::symlink_status(candidate.path, sec);
        if (sec || fs::is_directory(status) || fs::is_symlink(status)) continue;
        auto content = d::read_rule_file(candidate.path, candidate.cursor_rule);
        if (!content || content->empty()) continue;
        if (total + content->size() > kMaxRulesTotalBytes && !rules.empty()) break;
        total += content->size();
        rules.push_back({candidate.display_name, std::move(*content)});
    }
    if (rules.empty()) return {};
    std::string out(kWorkspaceRulesHeader);
    out += '\n';
    for (const auto& rule : rules) {
        out += "\n## Rule: ";
        out += rule.name;
        out += "\n\n";
        out += rule.content;
        out += '\n';
    }
    return out;
}

std::optional<std::string> append_workspace_rules(const std::optional<std::string>& system_prompt,
                                                  std::string_view rules) {
    std::string_view prompt = system_prompt ? core::unicode::trim_unicode(*system_prompt) : std::string_view();
    std::string_view r = core::unicode::trim_unicode(rules);
    if (r.empty()) {
        if (prompt.empty()) return std::nullopt;
        return std::string(prompt);
    }
    if (prompt.empty()) return std::string(r);
    if (prompt.find(kWorkspaceRulesHeader) != std::string_view::npos) return std::string(prompt);
    return std::string(prompt) + "\n\n" + std::string(r);
}

}  // namespace kestrune::agent
