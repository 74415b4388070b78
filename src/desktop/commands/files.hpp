// File commands for the web UI: list_directory (the file tree and the page's folder picker),
// read_file_content (the editor and diff view) and write_file_content (saving). A file read or
// written lies in a folder that passes the workspace check; a listed folder passes the listing
// check; the work (tools/editor_files.hpp) runs on the blocking pool.
#pragma once

namespace kestrune::desktop {

class Dispatcher;

void register_files(Dispatcher& dispatcher);

}  // namespace kestrune::desktop
