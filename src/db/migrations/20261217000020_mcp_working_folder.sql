-- mcp working folder: the folder a workspace file's server starts in, as the file wrote it
-- (relative to the workspace folder; NULL: the workspace folder itself).

ALTER TABLE mcp_servers ADD COLUMN cwd TEXT;
