// "running.marker" in the data root: written at start with this process's id and removed on a
// clean exit, so a marker found at the next start means the previous run ended without one.
#pragma once

#include <filesystem>
#include <string_view>

namespace kestrune::desktop {

inline constexpr std::string_view kRunningMarkerName = "running.marker";
// Beside the marker: the process groups this run's keepers and their programs lead, so that a run
// after an unclean exit can end what is left of them.
inline constexpr std::string_view kKeeperGroupsName = "running.groups";
inline constexpr std::string_view kUncleanExitLog = "previous run did not exit cleanly (running.marker was left behind)";
inline constexpr std::string_view kMarkerWriteFailedLog =
    "failed to write running.marker; unclean shutdown detection is disabled for this run";
inline constexpr std::string_view kMarkerClearFailedLog = "failed to clear running.marker on exit";

// Notes whether a marker is left in `data_root`, then writes a new one ("pid=<id>\n"). Gives true
// only when a marker was left behind and the new one was written; a marker that cannot be written
// is logged and disables the detection for the run (false).
bool mark_running(const std::filesystem::path& data_root);

// Removes the marker at a clean exit; a failure other than "already gone" is logged.
void clear_running_marker(const std::filesystem::path& data_root);

// Ends what is left of the groups an earlier run noted in `data_root` (logged when there was
// any), then notes this run's there.
void take_over_keeper_groups(const std::filesystem::path& data_root);
// Stops noting them and removes the file, once every child has ended at a clean exit.
void clear_keeper_groups(const std::filesystem::path& data_root);

}  // namespace kestrune::desktop
