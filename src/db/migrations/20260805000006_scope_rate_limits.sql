-- scope rate limits: requests per second for providers, models and collaboration policies;
-- existing rows take the default.

ALTER TABLE providers ADD COLUMN requests_per_second REAL NOT NULL DEFAULT 10.0 CHECK (requests_per_second > 0.0);
ALTER TABLE models ADD COLUMN requests_per_second REAL NOT NULL DEFAULT 10.0 CHECK (requests_per_second > 0.0);
ALTER TABLE collaboration_policies ADD COLUMN requests_per_second REAL NOT NULL DEFAULT 10.0 CHECK (requests_per_second > 0.0);
