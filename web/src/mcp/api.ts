// The MCP panel's calls, with the arguments exactly as the native commands read them.
import { invoke } from '../bridge';
import type { McpServer, McpTool, ServerConfig } from './logic';

export const mcpApi = {
  listServers: async () => ((await invoke('mcp_list_servers', {})) as McpServer[] | null) ?? [],
  listTools: async () => ((await invoke('mcp_list_tools', {})) as McpTool[] | null) ?? [],
  addServer: (config: ServerConfig) => invoke('mcp_add_server', { config }),
  /** The tools the started server offers. */
  startServer: async (id: string, confirmed = false) =>
    ((await invoke('mcp_start_server', confirmed ? { id, confirmed } : { id })) as McpTool[] | null) ?? [],
  stopServer: (id: string) => invoke('mcp_stop_server', { id }),
  removeServer: (id: string) => invoke('mcp_remove_server', { id }),
  importServers: async (config: unknown) => ((await invoke('mcp_import_servers', { config })) as { imported?: number } | null) ?? {},
  importMcpJson: async (workspacePath: string | null) =>
    ((await invoke('import_mcp_json', workspacePath ? { workspacePath } : {})) as Array<{ imported?: boolean }> | null) ?? [],
};
