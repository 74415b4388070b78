// The session screens' calls: sessions, their items, forks, turn figures and the team snapshot.
// Each sends exactly its argument object; failures reject with the command's error.
import { invoke } from '../bridge';
import type { CreateSessionInput } from '../bridge/records';

export const sessionApi = {
  listSessions: (limit: number, offset = 0) => invoke('list_sessions', { limit, offset }),
  createSession: (input: CreateSessionInput) => invoke('create_session', { input }),
  renameSession: (id: string, title: string) => invoke('rename_session', { id, title }),
  pinSession: (id: string, pinned: boolean) => invoke('toggle_pinned_session', { id, pinned }),
  archiveSession: (id: string, archived: boolean) => invoke('archive_session', { id, archived }),
  deleteSession: (id: string) => invoke('delete_session', { id }),
  /** Items of a thread from its start. */
  items: (threadId: string, limit: number, offset = 0) => invoke('list_items', { threadId, limit, offset }),
  latestItems: (threadId: string, limit = 100) => invoke('list_latest_items', { threadId, limit }),
  itemsBefore: (threadId: string, beforeOrdinal: number, limit = 100) => invoke('list_items_before', { threadId, beforeOrdinal, limit }),
  forkSession: (sessionId: string, sourceThreadId: string, forkFromItemId: string) =>
    invoke('fork_session', { sessionId, sourceThreadId, forkFromItemId }),
  /** The token usage of the listed turns of a thread (all its turns without a list). */
  turnUsages: (threadId: string, turnIds?: string[]) =>
    invoke('list_turn_usages', turnIds === undefined ? { threadId } : { threadId, turnIds }),
  teamSnapshot: () => invoke('team_snapshot', {}),
};
