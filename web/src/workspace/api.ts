// Typed wrappers of the native commands the workspace screens call; each sends exactly its
// argument object. Failures reject with the command's error string.
import { invoke } from '../api';
import type { WorkspaceRecord } from './recent';

export interface DirEntry {
  name: string;
  path: string;
  is_dir: boolean;
}

export interface SessionRecord {
  id: string;
  root_thread_id?: string | null;
  workspace_root_path?: string | null;
  is_archived?: boolean;
  title?: string;
}

export interface ProviderRecord {
  id: string;
  name: string;
}

export interface ModelRecord {
  id: string;
  provider_id?: string | null;
  display_name?: string;
  model_key?: string;
  enabled?: boolean;
}

export interface ArtifactRecord {
  id: string;
  mime_type: string;
}

export interface BranchRecord {
  name: string;
  current?: boolean;
}

export type SendMessageInput = {
  session_id: string;
  thread_id: string;
  content: string;
  model_id?: string;
  workspace_path?: string;
  parts?: Array<Record<string, unknown>>;
};

export const workspaceApi = {
  registerWorkspace: (rootPath: string) => invoke('register_workspace', { rootPath }) as Promise<WorkspaceRecord>,
  listWorkspaces: () => invoke('list_workspaces', {}) as Promise<WorkspaceRecord[]>,
  listDirectory: (path: string) => invoke('list_directory', { path }) as Promise<DirEntry[]>,
  readFileContent: (path: string) => invoke('read_file_content', { path }) as Promise<string>,
  gitBranches: (path: string) => invoke('git_branches', { path }) as Promise<BranchRecord[]>,
  listProviders: () => invoke('list_providers', {}) as Promise<ProviderRecord[]>,
  listModels: () => invoke('list_models', {}) as Promise<ModelRecord[]>,
  listSessions: (limit: number, offset = 0) => invoke('list_sessions', { limit, offset }) as Promise<SessionRecord[]>,
  createSession: (input: { title: string; mode: string; workspace_id: string }) =>
    invoke('create_session', { input }) as Promise<SessionRecord>,
  ingestArtifact: (input: { path: string; session_id: string }) =>
    invoke('ingest_artifact', { input }) as Promise<ArtifactRecord>,
  sendMessage: (input: SendMessageInput) => invoke('send_message', { input }),
  homeFolder: () => invoke('plugin:path|resolve_directory', { directory: 21 }) as Promise<string>,
  openWithDefault: (path: string) => invoke('plugin:shell|open', { path }),
};

/** The text of a failure: a command's error string, or an error object's message. */
export function failureText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  const message = (error as { message?: unknown } | null)?.message;
  return typeof message === 'string' ? message : '';
}
