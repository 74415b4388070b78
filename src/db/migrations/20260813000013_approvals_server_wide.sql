-- approvals server wide: an approval may cover every tool of the same MCP server.

ALTER TABLE approvals ADD COLUMN server_wide INTEGER NOT NULL DEFAULT 0;
