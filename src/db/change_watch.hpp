// Whether anything was committed to the store since the last look, without reading any table:
// SQLite changes a connection's "data_version" exactly when another connection has committed, so
// a connection of its own that never writes sees every commit of the pool's connections and of
// any other process.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>

#include "core/result.hpp"

namespace kestrune::db {

class Conn;

class StoreChangeWatch {
public:
    explicit StoreChangeWatch(std::filesystem::path path);
    ~StoreChangeWatch();
    StoreChangeWatch(const StoreChangeWatch&) = delete;
    StoreChangeWatch& operator=(const StoreChangeWatch&) = delete;

    // The store's version as this watch sees it: two calls give the same value exactly when no
    // other connection committed in between. Opens the watch's connection on first use.
    core::Result<int64_t> version();

private:
    std::mutex mutex_;
    std::filesystem::path path_;
    std::unique_ptr<Conn> conn_;
};

}  // namespace kestrune::db
