// The app's own folders are user-only: at start every file under the data root and the
// application folder is made 0600 (an owner-executable file, such as the local model server,
// keeps its execute bit: 0700) and every folder 0700, whoever made them and whatever the umask
// was. They hold the store, the credentials, the settings and the model logs.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <vector>

namespace kestrune::desktop {

struct ModeChange {
    std::filesystem::path path;
    mode_t before = 0;
    mode_t after = 0;
};

// Tightens `root` and everything below it; links are neither followed nor changed, and other
// kinds of entries (sockets, pipes) are left as they are. Entries that cannot be read or changed
// are skipped. Gives the changes made, in walking order (empty when all was private already).
std::vector<ModeChange> make_tree_private(const std::filesystem::path& root);

// make_tree_private, with one log line per change.
void make_tree_private_logged(const std::filesystem::path& root);

}  // namespace kestrune::desktop
