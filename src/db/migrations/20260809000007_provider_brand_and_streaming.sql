-- provider brand and streaming: display brands of providers, model-level request headers and
-- the item indexes of timeline paging.

CREATE TABLE IF NOT EXISTS provider_brands (
    id TEXT PRIMARY KEY NOT NULL,
    display_name TEXT NOT NULL,
    default_protocol TEXT NOT NULL CHECK (default_protocol IN ('openai', 'anthropic')),
    icon_svg TEXT NOT NULL,
    icon_hash TEXT NOT NULL,
    builtin INTEGER NOT NULL CHECK (builtin IN (0, 1)),
    enabled INTEGER NOT NULL CHECK (enabled IN (0, 1)),
    created_at_ms INTEGER NOT NULL,
    updated_at_ms INTEGER NOT NULL
);

ALTER TABLE providers ADD COLUMN brand_id TEXT REFERENCES provider_brands(id);
ALTER TABLE models ADD COLUMN request_headers_json TEXT;

CREATE INDEX IF NOT EXISTS idx_items_thread_ordinal_desc ON items (thread_id, ordinal DESC);
CREATE INDEX IF NOT EXISTS idx_items_turn_kind ON items (turn_id, kind, status);
