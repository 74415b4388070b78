// A file that appears whole or not at all: bytes go to a new temporary sibling of the target,
// and commit() flushes that file to the disk and renames it over the target. Until commit()
// succeeds the target keeps its old content (or stays absent); a writer given up before that
// removes its temporary file. Writes are buffered, so a caller may hand over many small pieces.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kestrune::platform {

// What a writer does with a symbolic link found at the target's name.
enum class LinkAtTarget {
    // The link stays: the file it leads to is the one replaced (a user's link to their file).
    follow,
    // The new file takes the name itself, in place of whatever is there (a link, a pipe), which
    // is never followed or opened: for the app's own files, where nothing else belongs.
    replace,
};

class AtomicFileWriter {
public:
    // Creates the temporary file in the target's folder (a short unique name, created
    // exclusively, so a long target name still fits and nothing planted there is followed). A new
    // file gets `mode` less the umask; an existing target's permission bits are kept, and a target
    // that is a symbolic link stays one (the file it leads to is replaced) unless `at_target` says
    // otherwise. Errors are the system's text ("No such file or directory (os error 2)") with its
    // errno as the code, kind "io".
    static core::Result<AtomicFileWriter> create(const std::filesystem::path& target, mode_t mode = 0666,
                                                 LinkAtTarget at_target = LinkAtTarget::follow);

    AtomicFileWriter(AtomicFileWriter&& other) noexcept;
    AtomicFileWriter& operator=(AtomicFileWriter&& other) noexcept;
    AtomicFileWriter(const AtomicFileWriter&) = delete;
    AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;
    // Removes the temporary file unless commit() succeeded.
    ~AtomicFileWriter();

    core::Status write(std::string_view bytes);
    // Writes what is buffered and flushes the file to the disk, without replacing the target yet:
    // a caller that reports the writing and the replacing apart calls this before commit(). After
    // a failure the temporary file is gone.
    core::Status sync();
    // Writes what is buffered, flushes the file and renames it over the target. After a failure
    // the temporary file is gone and the target is as it was.
    core::Status commit();

    const std::filesystem::path& temp_path() const { return temp_; }

private:
    AtomicFileWriter(std::filesystem::path target, std::filesystem::path temp, int fd);
    core::Status flush_buffer();
    void discard();

    std::filesystem::path target_;
    std::filesystem::path temp_;
    int fd_ = -1;
    std::string buffer_;
};

// Texts put before the system's text when a step of write_file_atomically fails, for callers
// that tell a failed write from a failed rename; an empty text leaves that step's error as it is.
struct AtomicWriteTexts {
    std::string_view write;   // creating, writing or flushing the temporary file
    std::string_view rename;  // replacing the target with it
};

// The whole of `bytes` through an AtomicFileWriter.
core::Status write_file_atomically(const std::filesystem::path& target, std::string_view bytes, mode_t mode = 0666,
                                   AtomicWriteTexts texts = {});

// Writes all bytes to a new or truncated file (mode 0600, also when an older file of that name
// had wider rights; never through a link) and flushes it. Errors carry the system's message and
// kind "io".
core::Status write_file_synced(const std::filesystem::path& path, std::string_view bytes);

enum class TempOnFailedRename { keep, remove };

// The step of replace_file_via that failed, with the system's error (its errno as the code).
enum class ReplaceStep { write, rename };
struct ReplaceFailure {
    ReplaceStep step;
    core::Error error;
};

// For files whose readers or start-up look for a fixed temporary sibling: writes `bytes` to
// `temp` through write_file_synced, then renames it over `target`. A failed write leaves the
// target untouched; after a failed rename the temporary file is kept or removed as asked.
std::expected<void, ReplaceFailure> replace_file_via(const std::filesystem::path& temp,
                                                     const std::filesystem::path& target, std::string_view bytes,
                                                     TempOnFailedRename on_failure);

// For the app's own JSON files, whose readers look for the fixed sibling: writes `bytes` to the
// sibling named like the target with its extension replaced by "json.tmp" ("manifest.json" ->
// "manifest.json.tmp"), user-only and flushed, then renames that over the target. A failed write
// leaves the target untouched; after a failed rename the temporary file is kept or removed as asked.
core::Status replace_file_via_json_tmp(const std::filesystem::path& target, std::string_view bytes,
                                       TempOnFailedRename on_failure);

// The temporary sibling used above.
std::filesystem::path json_tmp_path(const std::filesystem::path& target);

namespace atomic_file_detail {
// 0 when every byte went out, else the errno of the failed write; both kinds of write use it.
int write_all_or_errno(int fd, std::string_view bytes);
}  // namespace atomic_file_detail

}  // namespace kestrune::platform
