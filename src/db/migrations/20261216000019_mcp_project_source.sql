-- mcp project source: the workspace configuration file a server was taken from (NULL for a server
-- of the user's own), so that a cloned folder's file can only ever change what came from it.

ALTER TABLE mcp_servers ADD COLUMN source_file TEXT;
