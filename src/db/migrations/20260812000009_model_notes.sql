-- model notes: a free-text note per model; NULL means no note.

ALTER TABLE models ADD COLUMN notes TEXT;
