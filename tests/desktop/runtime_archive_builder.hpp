// Runtime archives made by the tests with libarchive's writer: .zip (entries stored, as the carried
// archive is) or .tar.gz, with files, folders, symbolic and hard links, and names of any kind
// (escaping ones included), so the unpacking meets real archives of both formats.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace kestrune::desktop::test_archive {

enum class Format { zip, tar_gz };

struct Entry {
    enum class Kind { file, folder, symlink, hardlink };
    std::string name;
    Kind kind = Kind::file;
    std::string data;  // a file's content, a link's target
    int mode = 0644;
};

inline Entry file(std::string name, std::string data, int mode = 0644) {
    return {std::move(name), Entry::Kind::file, std::move(data), mode};
}
inline Entry folder(std::string name) { return {std::move(name), Entry::Kind::folder, {}, 0755}; }
inline Entry symlink(std::string name, std::string target) {
    return {std::move(name), Entry::Kind::symlink, std::move(target), 0777};
}
inline Entry hardlink(std::string name, std::string target) {
    return {std::move(name), Entry::Kind::hardlink, std::move(target), 0644};
}

using kestrune::test::read_file;

// The bytes of the small fake llama-server the build makes, to pack as a release's server.
inline std::string fake_server_bytes() {
    const char* path = std::getenv("KESTRUNE_FAKE_LLAMA_SERVER");
    EXPECT_NE(path, nullptr) << "KESTRUNE_FAKE_LLAMA_SERVER is not set";
    return path ? read_file(path) : std::string();
}

inline std::string make(Format format, const std::vector<Entry>& entries) {
    std::string out;
    struct archive* writer = archive_write_new();
    if (format == Format::zip) {
        archive_write_set_format_zip(writer);
        archive_write_set_options(writer, "zip:compression=store");
    } else {
        archive_write_set_format_pax_restricted(writer);
        archive_write_add_filter_gzip(writer);
    }
    archive_write_set_bytes_in_last_block(writer, 1);
    archive_write_open2(
        writer, &out, nullptr,
        [](struct archive*, void* sink, const void* data, size_t size) -> la_ssize_t {
            static_cast<std::string*>(sink)->append(static_cast<const char*>(data), size);
            return static_cast<la_ssize_t>(size);
        },
        nullptr, nullptr);
    for (const auto& e : entries) {
        struct archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.c_str());
        archive_entry_set_perm(entry, e.mode);
        switch (e.kind) {
            case Entry::Kind::file:
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
                break;
            case Entry::Kind::folder:
                archive_entry_set_filetype(entry, AE_IFDIR);
                break;
            case Entry::Kind::symlink:
                archive_entry_set_filetype(entry, AE_IFLNK);
                archive_entry_set_symlink(entry, e.data.c_str());
                break;
            case Entry::Kind::hardlink:
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_hardlink(entry, e.data.c_str());
                break;
        }
        archive_write_header(writer, entry);
        if (e.kind == Entry::Kind::file && !e.data.empty()) archive_write_data(writer, e.data.data(), e.data.size());
        archive_entry_free(entry);
    }
    archive_write_close(writer);
    archive_write_free(writer);
    return out;
}

}  // namespace kestrune::desktop::test_archive
