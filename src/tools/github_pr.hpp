// The pull requests of the hosted repository behind a folder, through gh and the user's own gh
// login. gh's JSON output is answered as it stands, unread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.hpp"
#include "core/result.hpp"
#include "tools/workspace_root.hpp"

namespace kestrune::tools {

// gh's arguments for the list: "mine" and "review" (compared exactly) narrow it; any other filter
// adds nothing.
std::vector<std::string> pr_list_args(std::string_view filter);
std::vector<std::string> pr_view_args(uint32_t number);

// gh's standard output, untrimmed. Errors: "not a directory: {}" without starting gh; gh's trimmed
// error; "failed to run gh: {}".
core::Result<std::string> list_pull_requests(const WorkspaceRoot& root, std::string_view filter,
                                             const core::CancellationToken& cancel);
core::Result<std::string> view_pull_request(const WorkspaceRoot& root, uint32_t number,
                                            const core::CancellationToken& cancel);

}  // namespace kestrune::tools
