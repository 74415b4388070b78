// The settings sections' calls and queries. The configuration, tray, close-preference and
// start-up calls are the frame's own (frame/api.ts).
import { useQuery } from '@tanstack/react-query';
import { invoke } from '../bridge';
import { frameApi } from '../frame/api';

export type { Agent, UserConfigReply as UserConfigSnapshot } from '../bridge/records';

export const settingsApi = {
  listAgents: async () => (await invoke('list_agents', {})) ?? [],
  createAgent: (name: string, role: string) => invoke('create_agent', { input: { name, role } }),
  setAgentEnabled: (id: string, enabled: boolean) => invoke('update_agent', { input: { id, enabled } }),
  deleteAgent: (id: string) => invoke('delete_agent', { id }),
  getWorkspaceTrust: async (workspacePath: string) => (await invoke('get_workspace_trust', { workspacePath })) === true,
  setWorkspaceTrust: (workspacePath: string, trusted: boolean) => invoke('set_workspace_trust', { workspacePath, trusted }),
  getToolWhitelist: async (workspacePath: string) => (await invoke('get_tool_whitelist', { workspacePath })) ?? [],
  setToolWhitelist: (workspacePath: string, tools: string[]) => invoke('set_tool_whitelist', { workspacePath, tools }),
};

export const useUserConfig = () =>
  useQuery({ queryKey: ['user-config'], queryFn: frameApi.getUserConfig, retry: false });
export const useAgents = () => useQuery({ queryKey: ['agents'], queryFn: settingsApi.listAgents });
