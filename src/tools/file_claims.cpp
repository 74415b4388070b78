#include "tools/file_claims.hpp"

#include <nlohmann/json.hpp>

namespace kestrune::tools {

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

nlohmann::json file_conflict_json(const FileConflict& conflict) {
    nlohmann::json j = nlohmann::json::object();
    j["file_path"] = conflict.file_path;
    j["current_owners"] = conflict.current_owners;
    return j;
}

std::optional<FileConflict> FileClaims::claim(std::string_view path, std::string_view thread_id) {
    std::string key = normalize_claim_path(path);
    std::lock_guard lock(mutex_);
    auto& holders = claims_[key];
    if (holders.empty() || holders.contains(std::string(thread_id))) {
        holders.insert(std::string(thread_id));
        return std::nullopt;
    }
    return FileConflict{key, std::vector<std::string>(holders.begin(), holders.end())};
}

void FileClaims::release(std::string_view path, std::string_view thread_id) {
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
