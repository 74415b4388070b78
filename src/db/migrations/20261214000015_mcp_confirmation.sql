-- mcp confirmation: a server taken from a workspace's own configuration file waits for the user to
-- confirm its exact command (or address) before it is started for the first time.

ALTER TABLE mcp_servers ADD COLUMN confirm_required INTEGER NOT NULL DEFAULT 0;
