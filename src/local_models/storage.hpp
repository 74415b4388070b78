// Where the local-model tree lives and how full its drive is, and the move of the whole tree to
// another folder: a staging copy beside the destination, the old tree renamed to a backup beside
// itself, the copy renamed into place, the backup removed, the manager pointed at the new folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/record.hpp"
#include "core/result.hpp"

namespace kestrune::local_models {

class LocalModelManager;

inline constexpr std::string_view kStorageBusyText =
    "model storage cannot move while a model is running or downloading";
inline constexpr std::string_view kDestinationInsideText = "destination must be outside the current model directory";
inline constexpr std::string_view kDestinationNotEmptyText = "destination must be empty before moving model storage";
inline constexpr std::string_view kDestinationNoParentText = "destination has no parent directory";
inline constexpr std::string_view kBackupCleanupText = "model storage moved, but old backup cleanup failed: {}";
inline constexpr std::string_view kRememberRootText =
    "model storage moved, but the new folder could not be kept in the configuration: {}";

// The storage summary. The three drive figures are all present or all absent.
struct StorageInfo {
    // The models folder (root / "models") as text.
    std::string directory;
    std::optional<uint64_t> total_bytes;
    std::optional<uint64_t> used_bytes;
    std::optional<uint64_t> free_bytes;
    // Regular files under the models folder; links are not followed.
    uint64_t model_bytes = 0;
    bool migration_allowed = false;
};
KESTRUNE_RECORD(StorageInfo)

// No download, no runtime install and no server is registered, and no move runs.
bool storage_move_allowed(LocalModelManager& manager);

// The summary of the current root. Never fails: what cannot be read counts 0 or is absent.
StorageInfo storage_usage(LocalModelManager& manager);

// The file operations of a move, replaceable so that tests can make one of them fail. Each gives
// the system's message on failure.
struct StorageFileOps {
    std::function<core::Status(const std::filesystem::path&, const std::filesystem::path&)> copy;
    std::function<core::Status(const std::filesystem::path&, const std::filesystem::path&)> rename;
    std::function<core::Status(const std::filesystem::path&)> remove_all;
};
StorageFileOps real_storage_file_ops();

// Moves the tree to `destination` (made absolute) and gives the new summary. `remember` is told
// the new root once the manager uses it, to keep it for the next start; its failure is reported
// after the move. Every writer under the root is refused while the move runs, the manifest's file
// paths under the old root are rewritten to the new one, and a failure before the tree is in
// place leaves the old root in use and removes the staging copy.
core::Result<StorageInfo> move_model_storage(LocalModelManager& manager, const std::filesystem::path& destination,
                                             const std::function<core::Status(const std::filesystem::path&)>& remember,
                                             const StorageFileOps& ops = real_storage_file_ops());

}  // namespace kestrune::local_models
