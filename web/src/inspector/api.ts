// The inspector's calls: the team task controls and the look-ups of the context tab. Each sends
// exactly its argument object; failures reject with the command's error.
import { invoke } from '../bridge';
import type { TaskAction } from './logic';

const TASK_COMMANDS = {
  cancel: 'team_cancel_task',
  retry: 'team_retry_task',
  pause: 'team_pause_task',
  resume: 'team_resume_task',
} as const;

export const inspectorApi = {
  taskAction: (action: TaskAction, taskId: string) => invoke(TASK_COMMANDS[action], { taskId }),
  listAgents: () => invoke('list_agents', {}),
  listSkills: (workspacePath: string | null) => invoke('list_skills', { workspacePath }),
  skillRows: () => invoke('skill_list', {}),
  mcpTools: () => invoke('mcp_list_tools', {}),
  builtInTools: () => invoke('list_tools', {}),
};
