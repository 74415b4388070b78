// A real store in a temporary folder: "kestrune.sqlite3" opened through init_database (pragmas,
// integrity check, every migration). Header-only, so the shared fixture library does not depend
// on the store; a test binary that includes it links kestrune::db.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "db/pool.hpp"
#include "support/temp_dir.hpp"

namespace kestrune::test {

class TempStore {
public:
    explicit TempStore(const db::PoolOptions& options = {}) : dir_("kestrune-store") {
        path_ = dir_.path() / std::string(db::kDatabaseFileName);
        auto opened = db::init_database(path_, options);
        if (opened) {
            pool_ = std::move(*opened);
        } else {
            error_ = opened.error().full_text();
        }
    }
    TempStore(const TempStore&) = delete;
    TempStore& operator=(const TempStore&) = delete;

    // False when opening failed; error() then says why.
    bool ok() const { return pool_ != nullptr; }
    const std::string& error() const { return error_; }

    db::Pool& pool() const { return *pool_; }
    const std::shared_ptr<db::Pool>& shared_pool() const { return pool_; }
    const std::filesystem::path& path() const { return path_; }
    const std::filesystem::path& dir() const { return dir_.path(); }

    // Closes the pool (every connection), e.g. before copying or damaging the file.
    void close() {
        if (pool_) pool_->close();
        pool_.reset();
    }

private:
    TempDir dir_;
    std::filesystem::path path_;
    std::shared_ptr<db::Pool> pool_;
    std::string error_;
};

// Runs `sql` with CHECK constraints off on one connection, to plant rows the schema would refuse
// (as a damaged or foreign file could hold).
inline core::Status exec_without_checks(db::Pool& pool, const std::string& sql) {
    return pool.with([&](db::Conn& c) -> core::Status {
        TRY(c.exec_script("PRAGMA ignore_check_constraints = ON"));
        auto done = c.exec_script(sql);
        TRY(c.exec_script("PRAGMA ignore_check_constraints = OFF"));
        return done;
    });
}

// Runs one statement with foreign keys off on that connection, to plant a row whose parents the
// test does not need.
inline core::Status exec_without_foreign_keys(db::Pool& pool, std::string_view sql, const db::Params& params = {}) {
    return pool.with([&](db::Conn& c) -> core::Status {
        TRY(c.exec_script("PRAGMA foreign_keys = OFF"));
        auto done = c.execute(sql, params);
        TRY(c.exec_script("PRAGMA foreign_keys = ON"));
        if (!done) return std::unexpected(done.error());
        return {};
    });
}

}  // namespace kestrune::test
