// The MCP panel's calls, with the arguments exactly as the native commands read them.
import { invoke } from '../bridge';
import type { ServerConfig } from './logic';

export const mcpApi = {
  listServers: async () => (await invoke('mcp_list_servers', {})) ?? [],
  listTools: async () => (await invoke('mcp_list_tools', {})) ?? [],
  addServer: (config: ServerConfig) => invoke('mcp_add_server', { config }),
  /** The tools the started server offers. A confirmation names the settings it was shown (their fingerprint). */
  startServer: async (id: string, confirmed = false, fingerprint?: string) =>
    (await invoke('mcp_start_server', confirmed ? { id, confirmed, fingerprint } : { id })) ?? [],
  stopServer: (id: string) => invoke('mcp_stop_server', { id }),
  removeServer: (id: string) => invoke('mcp_remove_server', { id }),
  importServers: async (config: unknown) => (await invoke('mcp_import_servers', { config })) ?? { imported: 0, names: [] },
  importMcpJson: async (workspacePath: string | null) =>
    (await invoke('import_mcp_json', workspacePath ? { workspacePath } : {})) ?? [],
};
