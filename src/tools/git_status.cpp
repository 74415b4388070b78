#include "tools/git_status.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "core/failure.hpp"
#include "core/number_text.hpp"
#include "core/record_impl.hpp"
#include "core/unicode.hpp"
#include "tools/git_runner.hpp"

namespace kestrune::tools {

namespace fs = std::filesystem;

KESTRUNE_RECORD_FIELDS(GitFileStatus, path, status_code, staged, untracked, modified, added, deleted, renamed, orig_path)
KESTRUNE_RECORD_FIELDS(GitStatus, root, branch, sha, upstream, ahead, behind, files)

namespace git_status_detail {

std::string trimmed(std::string_view text) { return std::string(core::unicode::trim_unicode(text)); }

// An unsigned decimal count with an optional leading "+"; 0 when it cannot be read.
uint64_t status_count(std::string_view text) { return core::parse_decimal_u64(text).value_or(0); }

// The text of a checked run when it succeeded and is not blank.
std::optional<std::string> checked_value(const RunnerAnswer& answer) {
    if (!answer.ok) return std::nullopt;
    std::string value = trimmed(answer.text);
    if (value.empty()) return std::nullopt;
    return value;
}

core::Error failed_to_start(const RunnerAnswer& answer) {
    return core::Error(fmt::format("failed to run git: {}", answer.start_error));
}

}  // namespace git_status_detail

std::pair<uint64_t, uint64_t> parse_ahead_behind(std::string_view text) {
    auto fields = core::unicode::split_white_space(text);
    uint64_t ahead = fields.size() > 0 ? git_status_detail::status_count(fields[0]) : 0;
    uint64_t behind = fields.size() > 1 ? git_status_detail::status_count(fields[1]) : 0;
    return {ahead, behind};
}

std::vector<GitFileStatus> parse_porcelain_status(std::string_view text) {
    // Pieces between zero bytes; the empty rest after the last one is no piece.
    std::vector<std::string_view> pieces;
    while (!text.empty()) {
        size_t zero = text.find('\0');
        pieces.push_back(text.substr(0, zero));
        text = zero == std::string_view::npos ? std::string_view{} : text.substr(zero + 1);
    }
    std::vector<GitFileStatus> files;
    for (size_t i = 0; i < pieces.size(); ++i) {
        std::string_view piece = pieces[i];
        if (piece.size() < 4) continue;
        const char x = piece[0];
        const char y = piece[1];
        auto either = [&](char a, char b = '\0') { return x == a || y == a || (b && (x == b || y == b)); };
        GitFileStatus entry;
        entry.path = std::string(piece.substr(3));
        entry.status_code = std::string(piece.substr(0, 2));
        entry.staged = x != ' ' && x != '?';
        entry.untracked = x == '?' && y == '?';
        entry.modified = either('M');
        entry.added = either('A');
        entry.deleted = either('D');
        entry.renamed = either('R', 'C');
        // With -z a rename or copy is followed by the path it came from, as a piece of its own.
        if (entry.renamed && i + 1 < pieces.size()) entry.orig_path = std::string(pieces[++i]);
        files.push_back(std::move(entry));
    }
    return files;
}

core::Result<GitStatus> read_git_status(const WorkspaceRoot& path, const core::CancellationToken& cancel) {
    using namespace git_status_detail;
    auto found = require_git_root(path);
    if (!found) {
        // A folder inside a repository whose top lies above it is never worked on from here; the
        // answer only names that top folder (found by looking for ".git", no git run outside).
        if (auto outer = find_git_root(path.path())) {
            std::string top = core::unicode::repair_utf8(outer->string());
            return core::fail(fmt::format("{}: the folder is inside the repository at {}", kNotAGitRepositoryText, top),
                              core::failure<core::FailureCode::git_inside_repository>(top));
        }
        return std::unexpected(std::move(found).error());
    }
    const fs::path root = *found;

    GitStatus status;
    status.root = core::unicode::repair_utf8(root.string());

    auto branch = TRY(run_git(root, {"branch", "--show-current"}, cancel));
    if (!branch.exit_code) return core::fail(failed_to_start(branch));
    // Only a run that succeeded names the branch: the message of a failing one (a git too old for
    // --show-current) is no branch name.
    if (*branch.exit_code == 0) status.branch = trimmed(branch.text);
    if (status.branch.empty()) {
        auto head = TRY(run_git_checked(root, {"rev-parse", "--abbrev-ref", "HEAD"}, cancel));
        status.branch = checked_value(head).value_or("");
    }
    auto sha = TRY(run_git_checked(root, {"rev-parse", "HEAD"}, cancel));
    status.sha = checked_value(sha).value_or("");
    auto upstream = TRY(run_git_checked(root, {"rev-parse", "--abbrev-ref", "--symbolic-full-name", "@{upstream}"}, cancel));
    status.upstream = checked_value(upstream);
    if (status.upstream) {
        auto counts = TRY(run_git(root, {"rev-list", "--left-right", "--count", "HEAD...@{upstream}"}, cancel));
        if (counts.exit_code == 0) std::tie(status.ahead, status.behind) = parse_ahead_behind(counts.text);
    }

    auto changes = TRY(run_git(root, {"status", "--porcelain=v1", "-z"}, cancel));
    if (!changes.exit_code) return core::fail(failed_to_start(changes));
    // A refused repository (say one owned by another user) is an error, not a list made of git's
    // message.
    if (*changes.exit_code != 0) return core::fail(trimmed(changes.text));
    status.files = parse_porcelain_status(changes.text);
    return status;
}

}  // namespace kestrune::tools
