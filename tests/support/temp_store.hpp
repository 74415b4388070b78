// A real store in a temporary folder: "kestrune.sqlite3" opened through init_database (pragmas,
// integrity check, every migration). Header-only, so the shared fixture library does not depend
// on the store; a test binary that includes it links kestrune::db.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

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

}  // namespace kestrune::test
