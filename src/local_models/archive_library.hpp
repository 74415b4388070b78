// libarchive's entry points for unpacking a runtime archive, loaded the first time an archive is
// read. libarchive pulls in some ten shared objects (XML, every compressor, ACLs, a crypto
// library); linking it would make every start map and relocate them before the first command,
// although a runtime is unpacked once in a long while. Only runtime_archive.cpp includes this.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include "core/result.hpp"

namespace kestrune::local_models {

struct ArchiveLibrary {
    decltype(&::archive_read_new) read_new;
    decltype(&::archive_read_free) read_free;
    decltype(&::archive_read_support_format_zip) support_format_zip;
    decltype(&::archive_read_support_format_tar) support_format_tar;
    decltype(&::archive_read_support_filter_gzip) support_filter_gzip;
    decltype(&::archive_read_open_memory) open_memory;
    decltype(&::archive_read_next_header) next_header;
    decltype(&::archive_read_data_block) data_block;
    decltype(&::archive_error_string) error_string;
    decltype(&::archive_entry_pathname) entry_pathname;
    decltype(&::archive_entry_hardlink) entry_hardlink;
    decltype(&::archive_entry_filetype) entry_filetype;
    decltype(&::archive_entry_perm) entry_perm;
    decltype(&::archive_entry_symlink) entry_symlink;
};

// Loads libarchive once (thread-safe); every later call returns the same table, or the same
// failure when the library could not be loaded.
core::Result<const ArchiveLibrary*> archive_library();

}  // namespace kestrune::local_models
