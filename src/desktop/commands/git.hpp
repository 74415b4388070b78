// The git and gh commands of the source-control view: status and diff; history, a commit's files, a
// file at a revision and the branches; pull requests through gh; staging, unstaging, discarding
// and committing; init, branch creation and checkout, push and pull. Their runs go on the blocking
// pool, in the repository that holds the "path" argument (gh in the "root" folder), and end with
// the call's cancellation (the application's shutdown included); they have no time limit.
// Also the agent worktree commands, which run git in their own task over the application's
// worktree registry.
#pragma once

namespace kestrune::desktop {

class Dispatcher;

void register_git(Dispatcher& dispatcher);

}  // namespace kestrune::desktop
