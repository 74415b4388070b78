/*
 * Reports the space the model storage takes and moves that storage to another folder. A move first
 * claims the root-use gate, which fails while a download, a runtime task or a server is
 * registered, then checks the destination and takes the manifest lock. The tree is copied to a
 * hidden staging folder beside the destination, its manifest is rewritten there, the old root is
 * renamed to a backup, and staging is renamed into place. A failure before that last rename
 * succeeds leaves the manager's root setting unchanged; after it the new root is kept even when a
 * later step reports an error.
 */
#include "local_models/storage.hpp"

#include <fmt/format.h>

#include <limits>
#include <mutex>

#include "core/ignore_error.hpp"
#include "core/record_impl.hpp"
#include "core/unicode.hpp"
#include "core/uuid.hpp"
#include "local_models/manager.hpp"
#include "local_models/tree.hpp"
#include "platform/disk_space.hpp"
#include "tools/path_sandbox.hpp"

namespace kestrune::local_models {

KESTRUNE_RECORD_FIELDS(StorageInfo, directory, total_bytes, used_bytes, free_bytes, model_bytes, migration_allowed)

namespace storage_detail {
namespace fs = std::filesystem;

// Read under the gate's lock by the move, so no job can register in between.
bool nothing_registered(LocalModelManager& manager) {
    if (!manager.download_tasks.empty() || !manager.runtime_tasks.empty()) return false;
    std::lock_guard lock(manager.state_mutex);
    return !manager.state.server;
}

uint64_t regular_file_bytes(const fs::path& folder) {
    uint64_t total = 0;
    for (const auto& path : list_tree(folder)) {
        std::error_code ec;
        // symlink_status does not follow links, so a link adds nothing and its target is not
        // counted twice. Entries that cannot be read are skipped rather than failing the total.
        const auto status = fs::symlink_status(path, ec);
        if (ec || !fs::is_regular_file(status)) continue;
        const auto size = fs::file_size(path, ec);
        if (ec) continue;
        // The sum stops at the largest uint64_t instead of wrapping round to a small number.
        total =
            size > std::numeric_limits<uint64_t>::max() - total ? std::numeric_limits<uint64_t>::max() : total + size;
    }
    return total;
}

// The absolute, lexically normal form without a trailing separator.
fs::path normal_absolute(const fs::path& path) {
    std::error_code ec;
    fs::path out = fs::absolute(path, ec);
    if (ec) out = path;
    out = out.lexically_normal();
    // Normalising keeps a trailing separator: "/a/b/../c/" becomes "/a/c/", whose file name is
    // empty, and its parent is "/a/c". A bare "/" has no relative path and stays as it is.
    if (out.has_relative_path() && out.filename().empty()) out = out.parent_path();
    return out;
}

// Inside (or equal to) the root as written and with links resolved, so neither another spelling
// nor a link lets the copy reach its own staging folder.
bool inside_root(const fs::path& destination, const fs::path& root) {
    if (tools::is_within_folder(destination, root)) return true;
    std::error_code ec;
    // weakly_canonical also takes a path whose last parts do not exist yet. If "/data/link" points
    // to the root "/data/kes", the destination "/data/link/new" resolves to "/data/kes/new" and is
    // found inside.
    const fs::path real_destination = fs::weakly_canonical(destination, ec);
    if (ec) return false;
    const fs::path real_root = fs::weakly_canonical(root, ec);
    if (ec) return false;
    return tools::is_within_folder(normal_absolute(real_destination), normal_absolute(real_root));
}

// The destination's last name as given, or "models" when it has none ("..", "." or a bare root)
// or it is not valid text.
std::string destination_name(const fs::path& destination) {
    // The name only labels the hidden staging and backup folders. "/data/llm/" loses its trailing
    // separator and gives "llm", so staging starts with ".llm.kestrune-staging-".
    fs::path given = destination;
    while (given.has_relative_path() && given.filename().empty()) given = given.parent_path();
    const std::string name = given.filename().string();
    if (name.empty() || name == "." || name == ".." || !core::unicode::is_valid_utf8(name)) return "models";
    return name;
}

core::Status check_destination(const fs::path& destination) {
    std::error_code ec;
    const auto status = fs::symlink_status(destination, ec);
    if (ec || !fs::exists(status)) return core::ok();  // does not exist (or cannot be seen): the move makes it
    // An existing empty folder passes. An existing path that is not a folder cannot be opened here
    // and fails with the system's error.
    fs::directory_iterator it(destination, ec);
    if (ec) return core::fail(file_error_text(ec));
    if (it != fs::directory_iterator()) return core::fail(std::string(kDestinationNotEmptyText));
    return core::ok();
}

// Records whose file lay under the old root name the same file under the new one.
core::Status rewrite_manifest(const fs::path& staged_root, const fs::path& old_root, const fs::path& new_root) {
    // Only the staged copy is edited, so giving up the move needs no repair of the old manifest.
    // Paths are written for the final root, not for staging: with "/a" moving to "/b",
    // "/a/models/x" becomes "/b/models/x". Records outside the old root keep their path.
    const fs::path path = manifest_path(staged_root);
    auto text = TRY(read_optional_file(path));
    if (!text) return core::ok();
    auto list = core::json::from_text<std::vector<InstalledModel>>(*text);
    if (!list) return core::fail(list.error().message());
    bool changed = false;
    for (auto& model : *list) {
        const fs::path file = normal_absolute(model.file_path);
        if (!tools::is_within_folder(file, old_root)) continue;
        model.file_path = (new_root / file.lexically_relative(old_root)).lexically_normal().string();
        changed = true;
    }
    if (!changed) return core::ok();
    return write_json_atomic(path, *list);
}

void remove_quietly(const StorageFileOps& ops, const fs::path& path, std::string_view what) {
    core::ignore_error(ops.remove_all(path), what);
}

// Steps from the copy to the switch of the root; the manifest lock is held by the caller.
core::Status move_tree(LocalModelManager& manager, const fs::path& root, const fs::path& destination,
                       const std::string& name, const std::function<core::Status(const fs::path&)>& remember,
                       const StorageFileOps& ops) {
    const fs::path parent = destination.parent_path();
    const fs::path root_parent = root.has_parent_path() ? root.parent_path() : fs::path(".");
    // Staging shares the destination's parent and the backup shares the root's, because a rename
    // cannot cross file systems. The slow copy is thus the only step that may go from one disk to
    // another. The fresh id keeps leftovers of an earlier move from clashing.
    const fs::path staging = parent / ("." + name + ".kestrune-staging-" + core::new_uuid_v7());
    const fs::path backup = root_parent / ("." + name + ".kestrune-backup-" + core::new_uuid_v7());

    auto copied = ops.copy(root, staging);
    if (copied) copied = rewrite_manifest(staging, root, destination);
    // Reached by a failed copy and a failed manifest rewrite alike; the old root has not been
    // touched yet.
    if (!copied) {
        remove_quietly(ops, staging, "staging copy of the model storage not removed");
        return std::unexpected(std::move(copied).error());
    }
    if (auto moved = ops.rename(root, backup); !moved) {
        remove_quietly(ops, staging, "staging copy of the model storage not removed");
        return std::unexpected(std::move(moved).error());
    }
    if (auto placed = ops.rename(staging, destination); !placed) {
        // Puts the old tree back under the name the manager still uses. The caller gets the error
        // of the failed placement, while an error of this rename is only passed to ignore_error.
        core::ignore_error(ops.rename(backup, root), "model storage not renamed back from its backup");
        remove_quietly(ops, staging, "staging copy of the model storage not removed");
        return std::unexpected(std::move(placed).error());
    }
    // The result is kept for later, since the new tree is already in place and the manager must
    // switch to it even if the backup cannot be deleted. When remember fails too, its error is the
    // one returned.
    auto cleaned = ops.remove_all(backup);
    manager.set_root(destination);
    if (auto kept = remember(destination); !kept)
        return core::fail(fmt::format(fmt::runtime(kRememberRootText), kept.error().message()));
    if (!cleaned) return core::fail(fmt::format(fmt::runtime(kBackupCleanupText), cleaned.error().message()));
    return core::ok();
}

// The checks and the move, while the gate marks it as running.
core::Status checked_move(LocalModelManager& manager, const fs::path& destination,
                          const std::function<core::Status(const fs::path&)>& remember, const StorageFileOps& ops) {
    const fs::path root = normal_absolute(manager.root());
    const fs::path target = normal_absolute(destination);
    if (inside_root(target, root)) return core::fail(std::string(kDestinationInsideText));
    TRY(check_destination(target));
    // A bare "/" has no parent folder that could hold staging beside it.
    if (!target.has_relative_path()) return core::fail(std::string(kDestinationNoParentText));
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return core::fail(file_error_text(ec));

    // Held from the copy to the switch of the root, so a manifest change made under this lock
    // cannot land in the old tree after it was copied and be lost.
    std::lock_guard manifest(manager.manifest_mutex);
    return move_tree(manager, root, target, destination_name(destination), remember, ops);
}

}  // namespace storage_detail

bool storage_move_allowed(LocalModelManager& manager) {
    return !manager.root_use.moving() && storage_detail::nothing_registered(manager);
}

StorageInfo storage_usage(LocalModelManager& manager) {
    const std::filesystem::path models = manager.root() / "models";
    StorageInfo info;
    info.directory = models.string();
    info.model_bytes = storage_detail::regular_file_bytes(models);
    if (const auto disk = platform::disk_usage(manager.root())) {
        // The total is capped like the file sum, and used is derived from it, so used plus free
        // equals total even when the cap applies.
        const uint64_t total = disk->used > std::numeric_limits<uint64_t>::max() - disk->free
                                   ? std::numeric_limits<uint64_t>::max()
                                   : disk->used + disk->free;
        info.total_bytes = total;
        info.used_bytes = total - disk->free;
        info.free_bytes = disk->free;
    }
    info.migration_allowed = storage_move_allowed(manager);
    return info;
}

StorageFileOps real_storage_file_ops() {
    namespace fs = std::filesystem;
    StorageFileOps ops;
    ops.copy = [](const fs::path& from, const fs::path& to) { return copy_tree(from, to); };
    ops.rename = [](const fs::path& from, const fs::path& to) -> core::Status {
        std::error_code ec;
        fs::rename(from, to, ec);
        if (ec) return core::fail(file_error_text(ec));
        return core::ok();
    };
    ops.remove_all = [](const fs::path& path) -> core::Status {
        std::error_code ec;
        // Removing a path that does not exist counts as success, so staging can be cleaned up even
        // if the copy never created it.
        fs::remove_all(path, ec);
        if (ec) return core::fail(file_error_text(ec));
        return core::ok();
    };
    return ops;
}

core::Result<StorageInfo> move_model_storage(LocalModelManager& manager, const std::filesystem::path& destination,
                                             const std::function<core::Status(const std::filesystem::path&)>& remember,
                                             const StorageFileOps& ops) {
    namespace d = storage_detail;
    // The check runs inside begin_move, as part of claiming the gate. After a refusal, moving()
    // tells a move already under way from registered work and so picks the message.
    if (!manager.root_use.begin_move([&] { return d::nothing_registered(manager); })) {
        if (manager.root_use.moving()) return core::fail(std::string(kStorageMovingText));
        return core::fail(std::string(kStorageBusyText));
    }
    core::Status moved;
    {
        // The destructor reopens the gate on every way out of the block, an exception included.
        // The block closes before storage_usage runs; otherwise moving() would still be true and
        // the reply would show migration_allowed as false.
        struct EndMove {
            RootUseGate& gate;
            ~EndMove() { gate.end_move(); }
        } end_move{manager.root_use};
        moved = d::checked_move(manager, destination, remember, ops);
    }
    TRY(std::move(moved));
    return storage_usage(manager);
}

}  // namespace kestrune::local_models
