#include "db/change_watch.hpp"

#include "db/connection.hpp"

namespace kestrune::db {

StoreChangeWatch::StoreChangeWatch(std::filesystem::path path) : path_(std::move(path)) {}

StoreChangeWatch::~StoreChangeWatch() = default;

core::Result<int64_t> StoreChangeWatch::version() {
    std::lock_guard lock(mutex_);
    if (!conn_) conn_ = TRY(Conn::open(path_.string(), std::chrono::milliseconds(5000)));
    auto version = TRY(conn_->query_int64("PRAGMA data_version"));
    if (!version) return core::fail("the store gave no data version");
    return *version;
}

}  // namespace kestrune::db
