-- session mode: 'daily' (chat) or 'dev' (code); existing sessions become 'daily'.

ALTER TABLE sessions ADD COLUMN mode TEXT NOT NULL DEFAULT 'daily';
