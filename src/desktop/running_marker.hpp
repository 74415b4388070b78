// "running.marker" in the data root: written at start with this process's id and removed on a
// clean exit, so a marker found at the next start means the previous run ended without one.
// Beside it, "running.children": the mark everything this run starts carries (run_mark), with the
// boot it belongs to, so that a start after an unclean exit can end what is left of that run.
#pragma once

#include <filesystem>
#include <string_view>

namespace kestrune::desktop {

inline constexpr std::string_view kRunningMarkerName = "running.marker";
inline constexpr std::string_view kChildrenRecordName = "running.children";
inline constexpr std::string_view kUncleanExitLog =
    "previous run did not exit cleanly (running.marker was left behind)";
inline constexpr std::string_view kMarkerWriteFailedLog =
    "failed to write running.marker; unclean shutdown detection is disabled for this run";
inline constexpr std::string_view kMarkerClearFailedLog = "failed to clear running.marker on exit";
inline constexpr std::string_view kLeftRunningEndedLog = "ended processes the previous run left running";
inline constexpr std::string_view kRecordSetAsideLog =
    "running.children is not a file Kestrune wrote; set aside unread";

// Notes whether a marker is left in `data_root`, then writes a new one ("pid=<id>\n"). Gives true
// only when a marker was left behind and the new one was written; a marker that cannot be written
// is logged and disables the detection for the run (false). Whatever else is at the name (a link,
// a pipe) is replaced, never followed or waited on.
bool mark_running(const std::filesystem::path& data_root);

// Removes the marker at a clean exit; a failure other than "already gone" is logged.
void clear_running_marker(const std::filesystem::path& data_root);

// Ends what an earlier run of this boot left running, by the marks its record in `data_root`
// names (logged when there was any), then records this run's mark there. The record is read only
// as a regular file and only its first few KiB: anything else at the name is set aside with one
// log line and replaced.
void take_over_children(const std::filesystem::path& data_root);
// Removes the record, once every child has ended at a clean exit.
void clear_children_record(const std::filesystem::path& data_root);

}  // namespace kestrune::desktop
