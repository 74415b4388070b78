/*
 * Fills a caller's registry with newly made tools, in either of two nested sets: file and shell
 * tools alone, or those followed by the git tools.
 */
#include "tools/workspace_tools.hpp"

#include "tools/file_read.hpp"
#include "tools/file_search.hpp"
#include "tools/file_write.hpp"
#include "tools/git.hpp"
#include "tools/shell.hpp"

namespace kestrune::tools {

void register_file_shell_tools(ToolRegistry& registry) {
    registry.register_tool(make_file_list_tool());
    registry.register_tool(make_file_read_tool());
    registry.register_tool(make_file_search_tool());
    registry.register_tool(make_file_stat_tool());
    registry.register_tool(make_file_write_tool());
    registry.register_tool(make_file_patch_tool());
    registry.register_tool(make_shell_exec_tool());
}

// Includes the smaller set, so call one function or the other per registry: calling both would
// submit those seven tools twice.
void register_workspace_tools(ToolRegistry& registry) {
    register_file_shell_tools(registry);
    registry.register_tool(make_git_status_tool());
    registry.register_tool(make_git_checkpoint_tool());
    registry.register_tool(make_git_diff_tool());
}

}  // namespace kestrune::tools
