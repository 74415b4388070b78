// What the store benchmarks share: a size the environment may override, and a migrated store file
// in a temporary folder of its own, opened as the app opens it.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "db/pool.hpp"
#include "support/temp_dir.hpp"

namespace kestrune::bench {

// The whole number in the environment variable `name` (at least `floor`), else `fallback`.
inline int64_t env_count(const char* name, int64_t floor, int64_t fallback) {
    if (const char* env = std::getenv(name)) return std::max<int64_t>(floor, std::atoll(env));
    return fallback;
}

// A store with every migration applied; `error` says why it did not open (then `pool` is null).
// Derived stores fill it in their own constructors and leave their own failure in `error`.
struct BenchStore {
    explicit BenchStore(const std::string& folder_prefix)
        : dir(folder_prefix), path(dir.path() / std::string(db::kDatabaseFileName)) {
        auto opened = db::init_database(path);
        if (!opened) {
            error = opened.error().full_text();
            return;
        }
        pool = *opened;
    }
    ~BenchStore() {
        if (pool) pool->close();
    }
    BenchStore(const BenchStore&) = delete;
    BenchStore& operator=(const BenchStore&) = delete;

    kestrune::test::TempDir dir;
    std::filesystem::path path;
    std::shared_ptr<db::Pool> pool;
    std::string error;
};

}  // namespace kestrune::bench
