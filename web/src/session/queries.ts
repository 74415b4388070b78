// The session screens' server data in the query cache, and their typed command wrappers.
import { useQuery, type QueryClient } from '@tanstack/react-query';
import { invoke } from '../api';
import { queryClient } from '../lib/queryClient';
import type { ItemRecord } from './timeline';

export interface SessionRecord {
  id: string;
  title: string;
  preview?: string | null;
  mode?: string | null;
  is_pinned?: boolean;
  is_archived?: boolean;
  recency_at_ms?: number;
  workspace_id?: string | null;
  workspace_name?: string | null;
  workspace_root_path?: string | null;
  root_thread_id?: string | null;
}

export interface WorkspaceRecord {
  id: string;
  name?: string | null;
  root_path?: string | null;
  last_used_at_ms?: number | null;
}

const asList = <T,>(v: unknown): T[] => (Array.isArray(v) ? (v as T[]) : []);

export const sessionApi = {
  listSessions: async (limit: number, offset: number) => asList<SessionRecord>(await invoke('list_sessions', { limit, offset })),
  listWorkspaces: async () => asList<WorkspaceRecord>(await invoke('list_workspaces', {})),
  createSession: (input: { title: string; mode: string; workspace_id?: string | null }) =>
    invoke('create_session', { input }) as Promise<SessionRecord>,
  renameSession: (id: string, title: string) => invoke('rename_session', { id, title }),
  pinSession: (id: string, pinned: boolean) => invoke('toggle_pinned_session', { id, pinned }),
  archiveSession: (id: string, archived: boolean) => invoke('archive_session', { id, archived }),
  deleteSession: (id: string) => invoke('delete_session', { id }),
  removeWorkspace: (id: string) => invoke('remove_workspace', { id }),
  latestItems: async (threadId: string, limit = 100) => asList<ItemRecord>(await invoke('list_latest_items', { threadId, limit })),
  itemsBefore: async (threadId: string, beforeOrdinal: number, limit = 100) =>
    asList<ItemRecord>(await invoke('list_items_before', { threadId, beforeOrdinal, limit })),
  forkSession: (sessionId: string, sourceThreadId: string, forkFromItemId: string) =>
    invoke('fork_session', { sessionId, sourceThreadId, forkFromItemId }) as Promise<{ id: string }>,
  turnUsages: async (threadId: string) => asList<Record<string, unknown>>(await invoke('list_turn_usages', { threadId })),
  teamSnapshot: () => invoke('team_snapshot', {}),
};

export const SESSIONS_KEY = ['sessions'] as const;

export function useSessions() {
  return useQuery({ queryKey: SESSIONS_KEY, queryFn: () => sessionApi.listSessions(500, 0) });
}

export const WORKSPACES_KEY = ['workspaces'] as const;

export function useWorkspaces() {
  return useQuery({ queryKey: WORKSPACES_KEY, queryFn: sessionApi.listWorkspaces });
}

export function refetchSessions(client: QueryClient = queryClient): Promise<void> {
  return client.invalidateQueries({ queryKey: SESSIONS_KEY });
}

const LOOKUP_PAGE = 100;
// Enough pages for any realistic store; a guard against a server that keeps answering.
const LOOKUP_MAX_PAGES = 1000;

/**
 * The record of one session: among the first 100 sessions, else in the shared session list, else
 * by paging `list_sessions` onward, so a session beyond the first page still opens. Null when the
 * session is not found at all.
 */
export async function findSessionRecord(sessionId: string, client: QueryClient = queryClient): Promise<SessionRecord | null> {
  const first = await sessionApi.listSessions(LOOKUP_PAGE, 0);
  const hit = first.find((s) => s.id === sessionId);
  if (hit) return hit;
  const shared = client.getQueryData<SessionRecord[]>(SESSIONS_KEY)?.find((s) => s.id === sessionId);
  if (shared?.root_thread_id) return shared;
  if (first.length < LOOKUP_PAGE) return shared ?? null;
  for (let page = 1; page < LOOKUP_MAX_PAGES; page++) {
    const rows = await sessionApi.listSessions(LOOKUP_PAGE, page * LOOKUP_PAGE);
    const found = rows.find((s) => s.id === sessionId);
    if (found) return found;
    if (rows.length < LOOKUP_PAGE) break;
  }
  return shared ?? null;
}

export function useSessionRecord(sessionId: string) {
  return useQuery({ queryKey: ['session', sessionId], queryFn: () => findSessionRecord(sessionId) });
}
