-- turn write indexes: every index on a table a turn writes is one more b-tree to change per row.
-- Three repeat the UNIQUE (thread_id, ordinal) / (run_id, sequence) constraints' own indexes (a
-- descending copy included: an index is read backwards as readily as forwards); items by
-- (thread, turn) is served by the turn's own index; usage by (provider, model, time) is read by no
-- query. Usage by run is what the per-turn usage join and a run's deletion look rows up by. A
-- thread's children are looked up by parent only (when the parent is deleted), so the status that
-- turns change leaves the parent index.

DROP INDEX IF EXISTS idx_items_thread_ordinal_desc;
DROP INDEX IF EXISTS idx_items_thread;
DROP INDEX IF EXISTS idx_turns_thread;
DROP INDEX IF EXISTS idx_run_events_run;
DROP INDEX IF EXISTS idx_usage_model;
DROP INDEX IF EXISTS idx_threads_parent;

CREATE INDEX IF NOT EXISTS idx_usage_run ON usage_records (run_id);
CREATE INDEX IF NOT EXISTS idx_threads_parent_thread ON threads (parent_thread_id);
