/*
 * Turns paths into comparable keys and records in memory which thread ids hold each key. A path
 * first passes claim_name or claim_name_in, which refuse names outside the workspace, and the
 * resulting key goes to FileClaims::claim; release normalises its own path to reach the same
 * entry. The methods of FileClaims share one map behind one mutex, and a key leaves the map with
 * its last holder.
 */
#include "tools/file_claims.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <system_error>

#include "core/unicode.hpp"

namespace kestrune::tools {

// Works on the text alone and never looks at the disk, so links are not resolved here.
// "Src\.\a/../B.txt" becomes "src/b.txt", "../a" stays as it is and "/../a" becomes "/a". A key
// put through again comes out unchanged, so release accepts a key as well as a path.
std::string normalize_claim_path(std::string_view path) {
    std::string text(path);
    for (char& c : text) {
        if (c == '\\') c = '/';
    }
    const bool absolute = !text.empty() && text.front() == '/';
    std::vector<std::string> stack;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('/', start);
        if (end == std::string::npos) end = text.size();
        std::string segment = text.substr(start, end - start);
        start = end + 1;
        if (segment.empty() || segment == ".") continue;
        if (segment == "..") {
            // A kept ".." must not be popped by the next one, or "../../a" would shrink to "a".
            if (stack.empty() || stack.back() == "..") {
                if (!absolute) stack.push_back(std::move(segment));
            } else {
                stack.pop_back();
            }
            continue;
        }
        stack.push_back(std::move(segment));
    }
    std::string out = absolute ? "/" : "";
    for (std::size_t i = 0; i < stack.size(); ++i) {
        if (i > 0) out += '/';
        out += stack[i];
    }
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

core::Result<ClaimName> claim_name(std::string_view path) {
    const auto refused = [&] {
        return core::fail(std::string(kClaimNameRefusedLead) +
                          core::unicode::echo_excerpt(core::unicode::repair_utf8(path)));
    };
    const bool drive = path.size() >= 2 && path[1] == ':' &&
                       ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'));
    if (path.find('\0') != std::string_view::npos || path.starts_with('/') || path.starts_with('\\') || drive) {
        return refused();
    }
    std::string key = normalize_claim_path(path);
    // Tested on the normal form: "a/../../b" shows that it climbs out only once it has become
    // "../b", while "a/../b" stays inside as "b".
    if (key == ".." || key.starts_with("../")) return refused();
    return ClaimName(std::move(key));
}

core::Result<ClaimName> claim_name_in(const WorkspaceRoot& root, std::string_view path) {
    namespace fs = std::filesystem;
    const fs::path given{std::string(path)};
    if (path.find('\0') != std::string_view::npos || !given.is_absolute()) return claim_name(path);
    std::error_code ec;
    // Links are resolved before the comparison, because a path can lie in the root by its text and
    // still lead out of it through a link. When resolving fails, the text alone decides.
    fs::path real = fs::weakly_canonical(given, ec);
    if (ec) real = given.lexically_normal();
    const fs::path inside = real.lexically_relative(root.path());
    if (inside.empty() || *inside.begin() == "..") return claim_name(path);  // refused: it lies outside
    return claim_name(inside == "." ? std::string() : inside.string());
}

nlohmann::json file_conflict_json(const FileConflict& conflict) {
    nlohmann::json j = nlohmann::json::object();
    j["file_path"] = conflict.file_path;
    j["current_owners"] = conflict.current_owners;
    return j;
}

std::optional<FileConflict> FileClaims::claim(const ClaimName& name, std::string_view thread_id) {
    const std::string& key = name.key();
    std::lock_guard lock(mutex_);
    // For a new key this adds an empty set, which the branch below fills under the same lock. So
    // no empty set stays behind, and two threads cannot both find the key free.
    auto& holders = claims_[key];
    if (holders.empty() || holders.contains(std::string(thread_id))) {
        holders.insert(std::string(thread_id));
        return std::nullopt;
    }
    return FileConflict{key, std::vector<std::string>(holders.begin(), holders.end())};
}

void FileClaims::release(std::string_view path, std::string_view thread_id) {
    // A claim made from an absolute path is filed under its workspace-relative name, so that name
    // or the key is needed here: with root "/w", "/w/a.txt" is held as "a.txt".
    std::string key = normalize_claim_path(path);
    std::lock_guard lock(mutex_);
    auto it = claims_.find(key);
    if (it == claims_.end()) return;
    it->second.erase(std::string(thread_id));
    if (it->second.empty()) claims_.erase(it);
}

void FileClaims::release_all(std::string_view thread_id) {
    std::lock_guard lock(mutex_);
    const std::string id(thread_id);
    for (auto it = claims_.begin(); it != claims_.end();) {
        it->second.erase(id);
        // The iterator of an erased entry cannot be advanced, so the loop goes on from the one
        // erase returns.
        it = it->second.empty() ? claims_.erase(it) : std::next(it);
    }
}

std::map<std::string, std::vector<std::string>> FileClaims::list() const {
    std::lock_guard lock(mutex_);
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& [key, holders] : claims_) out.emplace(key, std::vector<std::string>(holders.begin(), holders.end()));
    return out;
}

std::vector<FileConflict> FileClaims::conflicts() const {
    std::lock_guard lock(mutex_);
    std::vector<FileConflict> out;
    for (const auto& [key, holders] : claims_) {
        if (holders.size() >= 2) out.push_back({key, std::vector<std::string>(holders.begin(), holders.end())});
    }
    return out;
}

}  // namespace kestrune::tools
