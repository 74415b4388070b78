// Registration of the workspace tools (file, shell and git) in their fixed order.
#pragma once

#include "tools/tool.hpp"

namespace kestrune::tools {

// file.list, file.read, file.search, file.stat, file.write, file.patch, shell.exec (the tool
// catalogue lists these, not the git tools).
void register_file_shell_tools(ToolRegistry& registry);
// file.list, file.read, file.search, file.stat, file.write, file.patch, shell.exec, git.status,
// git.checkpoint, git.diff.
void register_workspace_tools(ToolRegistry& registry);

}  // namespace kestrune::tools
