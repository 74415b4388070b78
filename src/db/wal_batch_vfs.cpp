#include "db/wal_batch_vfs.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

namespace kestrune::db {
namespace wal_batch_detail {

// A frame of the log is a 24-byte header followed by the page. The header's second word is the
// database's size in pages after a commit, and zero in every frame but a commit's last.
constexpr int kFrameHeaderBytes = 24;
// Writes gathered beyond this (a transaction larger than memory should hold, whose pages spill
// before its commit) go to the file at once.
constexpr size_t kMostGathered = size_t{4} << 20;
// The system layer writes at most 128 KiB less one byte per call (larger counts are cut to their
// low 17 bits), so longer runs go down in pieces of 124 KiB.
constexpr size_t kMostPerWrite = size_t{124} << 10;
// Room kept between commits; a larger transaction's room is given back once it is written, so an
// idle connection holds no more than this.
constexpr size_t kKeptRoom = size_t{256} << 10;

uint32_t big_endian_word(const unsigned char* at) {
    return (uint32_t{at[0]} << 24) | (uint32_t{at[1]} << 16) | (uint32_t{at[2]} << 8) | uint32_t{at[3]};
}

// One open file. SQLite allocates the layer's file size for it; the system layer's own file sits
// in the same allocation, right after this one.
struct BatchFile {
    sqlite3_file base{};
    sqlite3_file* real = nullptr;
    // Set for a write-ahead log: the bytes not yet written, from `gathered_at` on.
    bool is_log = false;
    std::string gathered;
    sqlite3_int64 gathered_at = 0;
    // Where the page that completes the pending commit frame goes; -1 when none is pending.
    sqlite3_int64 commit_page_at = -1;
    // A database file and the log its connection writes, each pointing to the other while both
    // are open (SQLite opens the log after the database and closes it first).
    BatchFile* log = nullptr;
    BatchFile* database = nullptr;

    int flush() {
        if (gathered.empty()) return SQLITE_OK;
        int rc = SQLITE_OK;
        for (size_t done = 0; rc == SQLITE_OK && done < gathered.size(); done += kMostPerWrite) {
            const size_t piece = std::min(kMostPerWrite, gathered.size() - done);
            rc = real->pMethods->xWrite(real, gathered.data() + done, static_cast<int>(piece),
                                        gathered_at + static_cast<sqlite3_int64>(done));
        }
        // Written or not, the bytes are gone from here: after a failed write SQLite fails the
        // transaction and writes its frames again from its own pages.
        gathered.clear();
        if (gathered.capacity() > kKeptRoom) std::string().swap(gathered);
        return rc;
    }

    bool overlaps(sqlite3_int64 at, sqlite3_int64 bytes) const {
        return !gathered.empty() && at < gathered_at + static_cast<sqlite3_int64>(gathered.size()) &&
               gathered_at < at + bytes;
    }

    int write(const void* data, int bytes, sqlite3_int64 at) {
        const auto* from = static_cast<const unsigned char*>(data);
        const sqlite3_int64 end = gathered_at + static_cast<sqlite3_int64>(gathered.size());
        if (!gathered.empty() && at >= gathered_at && at + bytes <= end) {
            // A frame of the same transaction written again before its commit.
            std::memcpy(gathered.data() + (at - gathered_at), from, static_cast<size_t>(bytes));
        } else {
            // Anything but the next bytes of the run starts a run of its own.
            if (!gathered.empty() && at != end) {
                if (int rc = flush(); rc != SQLITE_OK) return rc;
            }
            if (gathered.empty()) gathered_at = at;
            gathered.append(reinterpret_cast<const char*>(from), static_cast<size_t>(bytes));
        }
        if (bytes == kFrameHeaderBytes && big_endian_word(from + 4) != 0) {
            commit_page_at = at + kFrameHeaderBytes;
        } else if (at == commit_page_at) {
            // The commit's last frame is whole: the commit goes to the file now, before SQLite
            // marks it committed in the shared index, and a failed write fails the commit.
            commit_page_at = -1;
            return flush();
        }
        if (gathered.size() >= kMostGathered) return flush();
        return SQLITE_OK;
    }
};

BatchFile& batch(sqlite3_file* file) {
    return *reinterpret_cast<BatchFile*>(file);
}

constexpr size_t real_offset() {
    return (sizeof(BatchFile) + 15) & ~size_t{15};
}

int x_close(sqlite3_file* file) {
    BatchFile& self = batch(file);
    int rc = self.flush();
    if (self.log) self.log->database = nullptr;
    if (self.database) self.database->log = nullptr;
    const int closed = self.real->pMethods->xClose(self.real);
    if (rc == SQLITE_OK) rc = closed;
    self.~BatchFile();
    return rc;
}

int x_read(sqlite3_file* file, void* out, int bytes, sqlite3_int64 at) {
    BatchFile& self = batch(file);
    if (self.overlaps(at, bytes)) {
        if (int rc = self.flush(); rc != SQLITE_OK) return rc;
    }
    return self.real->pMethods->xRead(self.real, out, bytes, at);
}

int x_write(sqlite3_file* file, const void* data, int bytes, sqlite3_int64 at) {
    BatchFile& self = batch(file);
    if (!self.is_log) return self.real->pMethods->xWrite(self.real, data, bytes, at);
    return self.write(data, bytes, at);
}

// The calls below see or change the file as a whole: what is gathered goes to the file first.
int x_truncate(sqlite3_file* file, sqlite3_int64 size) {
    BatchFile& self = batch(file);
    if (int rc = self.flush(); rc != SQLITE_OK) return rc;
    return self.real->pMethods->xTruncate(self.real, size);
}

int x_sync(sqlite3_file* file, int flags) {
    BatchFile& self = batch(file);
    if (int rc = self.flush(); rc != SQLITE_OK) return rc;
    return self.real->pMethods->xSync(self.real, flags);
}

int x_file_size(sqlite3_file* file, sqlite3_int64* size) {
    BatchFile& self = batch(file);
    if (int rc = self.flush(); rc != SQLITE_OK) return rc;
    return self.real->pMethods->xFileSize(self.real, size);
}

int x_file_control(sqlite3_file* file, int op, void* arg) {
    BatchFile& self = batch(file);
    if (int rc = self.flush(); rc != SQLITE_OK) return rc;
    return self.real->pMethods->xFileControl(self.real, op, arg);
}

int x_lock(sqlite3_file* file, int level) {
    return batch(file).real->pMethods->xLock(batch(file).real, level);
}

int x_unlock(sqlite3_file* file, int level) {
    return batch(file).real->pMethods->xUnlock(batch(file).real, level);
}

int x_check_reserved_lock(sqlite3_file* file, int* out) {
    return batch(file).real->pMethods->xCheckReservedLock(batch(file).real, out);
}

int x_sector_size(sqlite3_file* file) {
    return batch(file).real->pMethods->xSectorSize(batch(file).real);
}

int x_device_characteristics(sqlite3_file* file) {
    return batch(file).real->pMethods->xDeviceCharacteristics(batch(file).real);
}

int x_shm_map(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
    sqlite3_file* real = batch(file).real;
    if (real->pMethods->iVersion < 2) return SQLITE_IOERR_SHMMAP;
    return real->pMethods->xShmMap(real, region, size, extend, out);
}

int x_shm_lock(sqlite3_file* file, int offset, int count, int flags) {
    sqlite3_file* real = batch(file).real;
    if (real->pMethods->iVersion < 2) return SQLITE_IOERR_SHMLOCK;
    return real->pMethods->xShmLock(real, offset, count, flags);
}

// SQLite calls this on the database file between writing the two copies of the log's index header,
// the step that makes a commit visible to other connections. A commit's frames are written when
// its last one is complete, so nothing is left here; were anything left, it goes to the file now,
// before the commit can be seen. A failure cannot be reported from here; the write it belongs to
// has already been reported to SQLite by then.
void x_shm_barrier(sqlite3_file* file) {
    BatchFile& self = batch(file);
    if (self.log) self.log->flush();
    if (self.real->pMethods->iVersion >= 2) self.real->pMethods->xShmBarrier(self.real);
}

int x_shm_unmap(sqlite3_file* file, int remove) {
    sqlite3_file* real = batch(file).real;
    if (real->pMethods->iVersion < 2) return SQLITE_OK;
    return real->pMethods->xShmUnmap(real, remove);
}

int x_fetch(sqlite3_file* file, sqlite3_int64 at, int bytes, void** out) {
    sqlite3_file* real = batch(file).real;
    if (real->pMethods->iVersion < 3) {
        *out = nullptr;
        return SQLITE_OK;
    }
    return real->pMethods->xFetch(real, at, bytes, out);
}

int x_unfetch(sqlite3_file* file, sqlite3_int64 at, void* page) {
    sqlite3_file* real = batch(file).real;
    if (real->pMethods->iVersion < 3) return SQLITE_OK;
    return real->pMethods->xUnfetch(real, at, page);
}

const sqlite3_io_methods kMethods = {
    3,
    x_close,
    x_read,
    x_write,
    x_truncate,
    x_sync,
    x_file_size,
    x_lock,
    x_unlock,
    x_check_reserved_lock,
    x_file_control,
    x_sector_size,
    x_device_characteristics,
    x_shm_map,
    x_shm_lock,
    x_shm_barrier,
    x_shm_unmap,
    x_fetch,
    x_unfetch,
};

sqlite3_vfs* root(sqlite3_vfs* vfs) {
    return static_cast<sqlite3_vfs*>(vfs->pAppData);
}

int x_open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
    auto* self = new (file) BatchFile();
    self->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + real_offset());
    const int rc = root(vfs)->xOpen(root(vfs), name, self->real, flags, out_flags);
    if (rc != SQLITE_OK) {
        if (self->real->pMethods) self->real->pMethods->xClose(self->real);
        self->~BatchFile();
        file->pMethods = nullptr;
        return rc;
    }
    if ((flags & SQLITE_OPEN_WAL) && name) {
        self->is_log = true;
        // The database file of the connection that opened this log, when it came through here.
        sqlite3_file* database = sqlite3_database_file_object(name);
        if (database && database->pMethods == &kMethods) {
            self->database = &batch(database);
            self->database->log = self;
        }
    }
    self->base.pMethods = &kMethods;
    return SQLITE_OK;
}

int x_delete(sqlite3_vfs* vfs, const char* name, int sync_dir) {
    return root(vfs)->xDelete(root(vfs), name, sync_dir);
}

int x_access(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
    return root(vfs)->xAccess(root(vfs), name, flags, out);
}

int x_full_pathname(sqlite3_vfs* vfs, const char* name, int size, char* out) {
    return root(vfs)->xFullPathname(root(vfs), name, size, out);
}

void* x_dl_open(sqlite3_vfs* vfs, const char* name) {
    return root(vfs)->xDlOpen(root(vfs), name);
}

void x_dl_error(sqlite3_vfs* vfs, int size, char* out) {
    root(vfs)->xDlError(root(vfs), size, out);
}

void (*x_dl_sym(sqlite3_vfs* vfs, void* handle, const char* symbol))(void) {
    return root(vfs)->xDlSym(root(vfs), handle, symbol);
}

void x_dl_close(sqlite3_vfs* vfs, void* handle) {
    root(vfs)->xDlClose(root(vfs), handle);
}

int x_randomness(sqlite3_vfs* vfs, int size, char* out) {
    return root(vfs)->xRandomness(root(vfs), size, out);
}

int x_sleep(sqlite3_vfs* vfs, int microseconds) {
    return root(vfs)->xSleep(root(vfs), microseconds);
}

int x_current_time(sqlite3_vfs* vfs, double* out) {
    return root(vfs)->xCurrentTime(root(vfs), out);
}

int x_get_last_error(sqlite3_vfs* vfs, int size, char* out) {
    return root(vfs)->xGetLastError ? root(vfs)->xGetLastError(root(vfs), size, out) : 0;
}

int x_current_time_int64(sqlite3_vfs* vfs, sqlite3_int64* out) {
    return root(vfs)->xCurrentTimeInt64(root(vfs), out);
}

int x_set_system_call(sqlite3_vfs* vfs, const char* name, sqlite3_syscall_ptr call) {
    return root(vfs)->xSetSystemCall(root(vfs), name, call);
}

sqlite3_syscall_ptr x_get_system_call(sqlite3_vfs* vfs, const char* name) {
    return root(vfs)->xGetSystemCall(root(vfs), name);
}

const char* x_next_system_call(sqlite3_vfs* vfs, const char* name) {
    return root(vfs)->xNextSystemCall(root(vfs), name);
}

constexpr const char* kName = "kestrune-wal-batch";

}  // namespace wal_batch_detail

const char* wal_batch_vfs_name() {
    using namespace wal_batch_detail;
    static std::once_flag registered;
    static sqlite3_vfs vfs{};
    std::call_once(registered, [] {
        sqlite3_vfs* system = sqlite3_vfs_find(nullptr);
        // The system layer is version 3 on every build this runs on; the later members are
        // forwarded only when it has them.
        vfs.iVersion = std::min(system->iVersion, 3);
        vfs.szOsFile = static_cast<int>(real_offset()) + system->szOsFile;
        vfs.mxPathname = system->mxPathname;
        vfs.zName = kName;
        vfs.pAppData = system;
        vfs.xOpen = x_open;
        vfs.xDelete = x_delete;
        vfs.xAccess = x_access;
        vfs.xFullPathname = x_full_pathname;
        vfs.xDlOpen = x_dl_open;
        vfs.xDlError = x_dl_error;
        vfs.xDlSym = x_dl_sym;
        vfs.xDlClose = x_dl_close;
        vfs.xRandomness = x_randomness;
        vfs.xSleep = x_sleep;
        vfs.xCurrentTime = x_current_time;
        vfs.xGetLastError = x_get_last_error;
        vfs.xCurrentTimeInt64 = x_current_time_int64;
        vfs.xSetSystemCall = x_set_system_call;
        vfs.xGetSystemCall = x_get_system_call;
        vfs.xNextSystemCall = x_next_system_call;
        sqlite3_vfs_register(&vfs, 0);
    });
    return kName;
}

}  // namespace kestrune::db
