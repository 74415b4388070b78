/*
 * Names the WorktreeInfo fields that the record macro works on.
 */
#include "tools/worktree_info.hpp"

#include "core/record_impl.hpp"

namespace kestrune::tools {

KESTRUNE_RECORD_FIELDS(WorktreeInfo, id, path, branch, agent_id, session_id, thread_id, created_at_ms, active)

}  // namespace kestrune::tools
