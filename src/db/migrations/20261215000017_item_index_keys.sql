-- item index keys: an answer is stored as it starts streaming and updated once it ends, and every
-- index whose key holds a column that update changes is one more b-tree written at the turn's
-- end. Items by session are looked up only by session (deleting a session), and a turn's items by
-- turn and kind, their status read from the few rows found; so neither key keeps the update time
-- or the status.

DROP INDEX IF EXISTS idx_items_session;
DROP INDEX IF EXISTS idx_items_turn_kind;

CREATE INDEX IF NOT EXISTS idx_items_session ON items (session_id);
CREATE INDEX IF NOT EXISTS idx_items_turn_kind ON items (turn_id, kind);
