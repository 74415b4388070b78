// Workspace search commands: search_content and search_files (the search panel and the mention
// picker), extract_symbols (the picker's symbol mode) and watch_directory (a polling watch of one
// folder that announces "file-changed-<watch id>" events). They take any path the user's account
// can reach; the walks and reads run on the blocking pool.
#pragma once

namespace kestrune::desktop {

class Dispatcher;

void register_search(Dispatcher& dispatcher);

}  // namespace kestrune::desktop
