// The terminal view's calls: one shell per view, named by the view's id.
import { invoke, type CommandArgs } from '../bridge';

export const terminalApi = {
  create: (args: CommandArgs['pty_create']) => invoke('pty_create', args),
  write: (id: string, data: string) => invoke('pty_write', { id, data }),
  resize: (id: string, size: { cols: number; rows: number }) => invoke('pty_resize', { id, ...size }),
  kill: (id: string) => invoke('pty_kill', { id }),
};
