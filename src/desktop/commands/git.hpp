// Git read commands of the source-control view: git_status (branch, HEAD, upstream and the changed
// paths) and git_diff (the diff of the tree or of one file, with its hunks). Their git runs go on
// the blocking pool, in the repository that holds the "path" argument, and end with the call's
// cancellation (the application's shutdown included); they have no time limit.
#pragma once

namespace kestrune::desktop {

class Dispatcher;

void register_git(Dispatcher& dispatcher);

}  // namespace kestrune::desktop
