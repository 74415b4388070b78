-- mcp servers: configured MCP servers, spoken to over stdio or Streamable HTTP.

CREATE TABLE IF NOT EXISTS mcp_servers (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL UNIQUE,
    transport TEXT NOT NULL CHECK (transport IN ('stdio', 'http')),
    command TEXT,
    args_json TEXT,
    env_json TEXT,
    url TEXT,
    headers_json TEXT,
    enabled INTEGER NOT NULL DEFAULT 1,
    timeout_ms INTEGER,
    created_at_ms INTEGER NOT NULL,
    updated_at_ms INTEGER NOT NULL
);
