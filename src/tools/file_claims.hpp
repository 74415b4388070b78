// File claims: before a thread writes a file it claims the path; a path held by another thread is
// refused with the holders' ids. One process-wide registry, in memory only.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "tools/workspace_root.hpp"

namespace kestrune::tools {

// The claim key: backslashes become "/", "." and empty segments drop, ".." pops (kept at the
// front of a relative path, dropped at the root of an absolute one), ASCII letters lower-cased.
// Claims and releases meet on this key.
std::string normalize_claim_path(std::string_view path);

// A claimed file's key: a name relative to the workspace the writes happen in that never climbs
// out of it. Made only by `claim_name` and `claim_name_in`.
class ClaimName {
public:
    const std::string& key() const { return key_; }

private:
    explicit ClaimName(std::string key) : key_(std::move(key)) {}
    friend core::Result<ClaimName> claim_name(std::string_view path);

    std::string key_;
};

// The start of the refusal of a name that is absolute or climbs out; the name follows.
inline constexpr std::string_view kClaimNameRefusedLead =
    "a claimed file is named relative to its workspace and stays inside it: ";

// A relative name, normalised; refused when it is absolute (a "/" or "\" start, or a drive
// letter) or when its normal form climbs out with "..". An empty name is the empty key.
core::Result<ClaimName> claim_name(std::string_view path);
// A tool's file argument in `root`: a relative one as above; an absolute one (links in the part
// that exists resolved) only when it lies in the root, named relative to it.
core::Result<ClaimName> claim_name_in(const WorkspaceRoot& root, std::string_view path);

struct FileConflict {
    std::string file_path;                    // the claim key
    std::vector<std::string> current_owners;  // in no particular order
    bool operator==(const FileConflict&) const = default;
};

// {"current_owners": [...], "file_path": "..."}
nlohmann::json file_conflict_json(const FileConflict& conflict);

class FileClaims {
public:
    // Nothing when the thread now holds the path (also when it already did); a conflict naming
    // the holders when other threads hold it (nothing is recorded then).
    std::optional<FileConflict> claim(const ClaimName& name, std::string_view thread_id);
    // Removes the thread from the path's holders; an unknown path or holder changes nothing.
    void release(std::string_view path, std::string_view thread_id);
    // Removes the thread from every path it holds.
    void release_all(std::string_view thread_id);
    // Every key with its holders.
    std::map<std::string, std::vector<std::string>> list() const;
    // The keys with two or more holders.
    std::vector<FileConflict> conflicts() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::set<std::string>, std::less<>> claims_;
};

}  // namespace kestrune::tools
