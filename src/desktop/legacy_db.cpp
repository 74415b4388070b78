#include "desktop/legacy_db.hpp"

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/log.hpp"
#include "db/file_integrity.hpp"
#include "db/pool.hpp"
#include "platform/atomic_file.hpp"

namespace kestrune::desktop {
namespace legacy_db_detail {
namespace fs = std::filesystem;

constexpr std::string_view kTarget = "kestrune_desktop_lib";
constexpr char kSqliteHeader[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f', 'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};
constexpr const char* kSidecars[] = {"-wal", "-shm"};

fs::path with_suffix(const fs::path& path, const char* suffix) { return fs::path(path.string() + suffix); }

void remove_quietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

void remove_with_sidecars(const fs::path& path) {
    remove_quietly(path);
    for (const char* s : kSidecars) remove_quietly(with_suffix(path, s));
}

core::Error io_error(const std::error_code& ec) { return core::Error(ec.message(), ec.value()).with_kind("io"); }

core::Error errno_error(int err) { return io_error(std::error_code(err, std::generic_category())); }

bool exists_at_all(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec)) || fs::exists(path, ec);
}

bool is_regular(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// Reads exactly the first 16 bytes; a shorter file is an error.
core::Result<std::string> read_header(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return core::fail(errno_error(errno));
    std::string out(16, '\0');
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t n = ::read(fd, out.data() + done, out.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return core::fail(errno_error(err));
        }
        if (n == 0) {
            ::close(fd);
            return core::fail("failed to fill whole buffer");
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return out;
}
}  // namespace legacy_db_detail

std::optional<std::filesystem::path> legacy_data_dir(const std::filesystem::path& app_data_dir) {
    namespace fs = std::filesystem;
    // "a/b/" names the folder b as well; its parent is a.
    fs::path app = app_data_dir.lexically_normal();
    if (!app.has_filename() && app.has_parent_path()) app = app.parent_path();
    if (!app.has_parent_path() || app.parent_path() == app) return std::nullopt;
    fs::path legacy = app.parent_path() / kLegacyIdentifierFolder;
    std::error_code ec;
    if (legacy == app) return std::nullopt;
    if (!fs::is_directory(legacy, ec)) return std::nullopt;
    return legacy;
}

core::Status write_migration_marker(const std::filesystem::path& temp_marker, const std::filesystem::path& source,
                                    const std::filesystem::path& target, const std::filesystem::path& marker) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["from"] = source.string();
    object["to"] = target.string();
    object["version"] = 1;
    std::string text;
    try {
        text = core::json::dump(object);
    } catch (const std::exception& e) {
        return core::fail(e.what());
    }
    auto replaced = platform::replace_file_via(temp_marker, marker, text, platform::TempOnFailedRename::keep);
    if (!replaced) return core::fail(legacy_db_detail::errno_error(replaced.error().error.code()));
    return core::ok();
}

core::Status copy_legacy_database(const std::filesystem::path& source, const std::filesystem::path& target) {
    namespace fs = std::filesystem;
    using namespace legacy_db_detail;
    if (exists_at_all(target)) return db::check_file_integrity(target);
    if (!is_regular(source)) return core::fail(std::string(kLegacyMissingText) + source.string());
    std::error_code ec;
    if (target.has_parent_path()) {
        fs::create_directories(target.parent_path(), ec);
        if (ec) return core::fail(io_error(ec));
    }
    fs::path migrating = target;
    migrating.replace_extension("sqlite3.migrating");
    remove_with_sidecars(migrating);

    fs::copy_file(source, migrating, fs::copy_options::overwrite_existing, ec);
    if (ec) return core::fail(std::string(kLegacyCopyFailedText) + ec.message());
    for (const char* suffix : kSidecars) {
        fs::path from = with_suffix(source, suffix);
        if (!exists_at_all(from)) continue;
        fs::copy_file(from, with_suffix(migrating, suffix), fs::copy_options::overwrite_existing, ec);
        if (ec) return core::fail(std::string(kLegacySidecarFailedText) + ec.message());
    }
    auto header = read_header(migrating);
    if (!header) return core::fail(header.error());
    if (std::memcmp(header->data(), kSqliteHeader, sizeof kSqliteHeader) != 0) {
        remove_with_sidecars(migrating);
        return core::fail(std::string(kLegacyNotSqliteText));
    }
    if (auto checked = db::check_file_integrity(migrating); !checked) {
        remove_with_sidecars(migrating);
        return checked;
    }
    fs::rename(migrating, target, ec);
    if (ec) return core::fail(std::string(kLegacyRenameFailedText) + ec.message());
    for (const char* suffix : kSidecars) {
        fs::path from = with_suffix(migrating, suffix);
        if (!exists_at_all(from)) continue;
        fs::rename(from, with_suffix(target, suffix), ec);
        if (ec) {
            remove_with_sidecars(target);
            return core::fail(io_error(ec));
        }
    }
    fs::path marker = target;
    marker.replace_extension("sqlite3.migration.json");
    fs::path temp_marker = marker;
    temp_marker.replace_extension("json.migrating");
    if (auto written = write_migration_marker(temp_marker, source, target, marker); !written) {
        remove_quietly(temp_marker);
        remove_with_sidecars(target);
        return core::fail(std::string(kLegacyMarkerFailedText) + written.error().message());
    }
    return core::ok();
}

std::filesystem::path migrate_legacy_database(const std::filesystem::path& data_root,
                                              const std::filesystem::path& app_data_dir) {
    namespace fs = std::filesystem;
    using namespace legacy_db_detail;
    const fs::path target = data_root / db::kDatabaseFileName;
    if (exists_at_all(target)) return target;
    std::vector<fs::path> candidates;
    candidates.push_back(app_data_dir / db::kDatabaseFileName);
    if (auto legacy = legacy_data_dir(app_data_dir)) candidates.push_back(*legacy / kLegacyDatabaseName);
    candidates.push_back(app_data_dir / kLegacyDatabaseName);
    for (const auto& source : candidates) {
        if (!is_regular(source)) continue;
        if (auto copied = copy_legacy_database(source, target); !copied) {
            core::log::error(kTarget, kLegacyMoveFailedLog,
                             {{"error", copied.error().message()}, {"from", source.string()}});
            return source;
        }
        core::log::info(kTarget, kLegacyMovedLog, {{"from", source.string()}, {"to", target.string()}});
        return target;
    }
    return target;
}

}  // namespace kestrune::desktop
