#include "local_models/archive_library.hpp"

#include <dlfcn.h>

#include <mutex>
#include <optional>
#include <string>

#include "core/library_symbols.hpp"

namespace kestrune::local_models {

namespace {

// The ABI the headers describe: libarchive's soname has been 13 since 2011.
constexpr core::LoadableLibrary kArchive{"libarchive.so.13", "libarchive", "libarchive13"};

core::Result<const ArchiveLibrary*> archive_load() {
    // Kept for the life of the process: the table points into it.
    void* handle = TRY(core::open_library(kArchive));
    static ArchiveLibrary lib;
    std::string missing;
    core::resolve_symbol(handle, "archive_read_new", &lib.read_new, &missing);
    core::resolve_symbol(handle, "archive_read_free", &lib.read_free, &missing);
    core::resolve_symbol(handle, "archive_read_support_format_zip", &lib.support_format_zip, &missing);
    core::resolve_symbol(handle, "archive_read_support_format_tar", &lib.support_format_tar, &missing);
    core::resolve_symbol(handle, "archive_read_support_filter_gzip", &lib.support_filter_gzip, &missing);
    core::resolve_symbol(handle, "archive_read_open_memory", &lib.open_memory, &missing);
    core::resolve_symbol(handle, "archive_read_next_header", &lib.next_header, &missing);
    core::resolve_symbol(handle, "archive_read_data_block", &lib.data_block, &missing);
    core::resolve_symbol(handle, "archive_error_string", &lib.error_string, &missing);
    core::resolve_symbol(handle, "archive_entry_pathname", &lib.entry_pathname, &missing);
    core::resolve_symbol(handle, "archive_entry_hardlink", &lib.entry_hardlink, &missing);
    core::resolve_symbol(handle, "archive_entry_filetype", &lib.entry_filetype, &missing);
    core::resolve_symbol(handle, "archive_entry_perm", &lib.entry_perm, &missing);
    core::resolve_symbol(handle, "archive_entry_symlink", &lib.entry_symlink, &missing);
    if (!missing.empty()) return core::fail(core::missing_function_error(kArchive, missing));
    return &lib;
}

}  // namespace

core::Result<const ArchiveLibrary*> archive_library() {
    static std::once_flag once;
    static std::optional<core::Result<const ArchiveLibrary*>> loaded;
    std::call_once(once, [] { loaded.emplace(archive_load()); });
    return *loaded;
}

}  // namespace kestrune::local_models
