// WorktreeInfo: how the worktree commands describe one agent worktree.
#pragma once

#include <cstdint>
#include <string>

#include "core/record.hpp"

namespace kestrune::tools {

struct WorktreeInfo {
    std::string id;
    std::string path;
    std::string branch;
    std::string agent_id;
    std::string session_id;
    std::string thread_id;
    int64_t created_at_ms = 0;
    bool active = false;
    bool operator==(const WorktreeInfo&) const = default;
};
KESTRUNE_RECORD(WorktreeInfo)

}  // namespace kestrune::tools
