// The claim of one running Kestrune on a data folder: an exclusive flock on the folder's own
// descriptor, taken on the folder's resolved path. Every path, symlink, HOME or runtime folder
// that reaches the folder meets the same lock, and no file inside it can sidestep it: removing,
// replacing or renaming anything in the folder leaves the folder, and so the lock, where it was.
// The holder notes in "running.instance" where its single-instance socket is, so a later start
// finds it whatever its own runtime folder is.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kestrune::desktop {

// The holder's note in the data folder: "pid=<id>" and "socket=<path>" lines.
inline constexpr std::string_view kInstanceNoteName = "running.instance";

// The sentence a start gives when another process holds the folder: "Another Kestrune uses this
// data folder (<folder>)" followed by `rest`.
std::string another_kestrune_text(const std::filesystem::path& folder, std::string_view rest);

class DataFolderLock {
public:
    // Takes the lock of `folder` (which must exist). Null when another process holds it, with the
    // socket that process noted (empty: none, or a note that cannot be read) in `holder_socket`.
    static core::Result<std::unique_ptr<DataFolderLock>> take(const std::filesystem::path& folder,
                                                              std::string* holder_socket);
    ~DataFolderLock();
    DataFolderLock(const DataFolderLock&) = delete;
    DataFolderLock& operator=(const DataFolderLock&) = delete;

    // The folder's resolved path.
    const std::filesystem::path& folder() const { return folder_; }
    // Notes this process and the socket it answers on for later starts.
    void note_socket(const std::filesystem::path& socket);

private:
    DataFolderLock() = default;
    std::filesystem::path folder_;
    int fd_ = -1;
    bool held_ = false;
};

}  // namespace kestrune::desktop
