// The file layer the store's connections open their files through. It is the system's own SQLite
// layer, except for the write-ahead log: SQLite writes a commit there as two writes per page (the
// frame's header, then the page), and this layer gathers them and hands the whole commit to the
// file in one write, once its last frame is complete. A commit touching twenty pages thus costs one
// system call instead of forty. Nothing else changes: the bytes, their offsets, the locks, the
// shared-memory index, and the moment the commit is in the file (before SQLite publishes it to
// other connections, so a reader never meets a frame that is not there yet).
#pragma once

namespace kestrune::db {

// The layer's registered name, for sqlite3_open_v2. Registered on the first call; never the
// process's default, so other SQLite users in the process keep the plain layer.
const char* wal_batch_vfs_name();

}  // namespace kestrune::db
