// The sessions the tray menu lists: those with a running thread, and the most recently active.
// Both lists are read best-effort, as the menu is only a shortcut into the store.
#pragma once

#include <string>
#include <vector>

namespace kestrune::db {

class Pool;

// Rows read by each of the two queries.
inline constexpr int kRecentSessionsQueryLimit = 10;

struct TraySessionRow {
    std::string id;
    std::string title;
};

struct RecentTraySessions {
    std::vector<TraySessionRow> running;
    std::vector<TraySessionRow> recent;
};

// Running sessions (newest thread activity first) and live sessions by recency, each at most
// ten rows. A query that fails gives an empty list; a row whose id or title is NULL (or not text)
// is left out. Never fails.
RecentTraySessions load_recent_sessions(Pool& pool);

}  // namespace kestrune::db
