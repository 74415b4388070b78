-- summary lookup index: every turn opens by asking for its thread's latest summary, which read
-- the whole summaries table (every session's compactions, each about a page of text) for want
-- of an index on the thread. Summaries are written once per compaction, so the index costs
-- nothing a turn pays.

CREATE INDEX IF NOT EXISTS idx_session_summaries_thread ON session_summaries (thread_id, created_at_ms);
