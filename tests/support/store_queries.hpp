// One value read from a test's store with a query, the test failing (with the query) when the
// query fails: a number (-1 when there is none) or a text ("<none>" when there is none).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "db/pool.hpp"

namespace kestrune::test {

inline int64_t query_number(db::Pool& pool, std::string_view sql, const db::Params& params = {}) {
    auto r = pool.with([&](db::Conn& c) { return c.query_int64(sql, params); });
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().full_text()) << "\n" << sql;
    return r && *r ? **r : -1;
}

inline std::string query_text(db::Pool& pool, std::string_view sql, const db::Params& params = {}) {
    auto r = pool.with([&](db::Conn& c) { return c.query_text(sql, params); });
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().full_text()) << "\n" << sql;
    return r && *r ? **r : std::string("<none>");
}

}  // namespace kestrune::test
