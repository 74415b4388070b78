// The inspector's cached data: the team snapshot (polled while a task of the session is
// unsettled), the latest items of the root thread, the agents, the enabled skills and MCP tools,
// and the session watcher that refreshes them on the session's events.
import { useQuery } from '@tanstack/react-query';
import { create } from 'zustand';
import type { SessionEvent } from '../bridge/sessionEvent';
import { queryClient } from '../lib/queryClient';
import { useSessionEvents } from '../lib/useSubscription';
import { contextInfoKey } from '../context/queries';
import { SESSIONS_KEY, useSessions } from '../session/queries';
import { sessionApi } from '../session/api';
import { useUi } from '../state/store';
import { INSPECTOR_DIFF_KEY, INSPECTOR_STATUS_KEY } from '../scm/queries';
import { inspectorApi } from './api';
import { agentsOf, builtInToolNames, enabledSkillNames, hasUnsettledTask, SNAPSHOT_POLL_MS, tasksOf, toolLines } from './logic';

export const TEAM_SNAPSHOT_KEY = ['team-snapshot'] as const;
export const INSPECTOR_ITEMS_LIMIT = 80;
export const inspectorItemsKey = (threadId: string | null) => ['items', threadId] as const;

/** The active session's record from the shared session list (undefined while loading or absent). */
export function useActiveSession() {
  const sessionId = useUi((s) => s.activeSessionId);
  const sessions = useSessions();
  const record = sessionId ? sessions.data?.find((s) => s.id === sessionId) : undefined;
  return { sessionId, record, rootThreadId: record?.root_thread_id ?? null, loading: sessions.isPending };
}

export function useTeamSnapshot() {
  const sessionId = useUi((s) => s.activeSessionId);
  return useQuery({
    queryKey: TEAM_SNAPSHOT_KEY,
    queryFn: sessionApi.teamSnapshot,
    retry: false,
    select: tasksOf,
    refetchInterval: (q) => (hasUnsettledTask(tasksOf(q.state.data), sessionId) ? SNAPSHOT_POLL_MS : false),
  });
}

export function useRootItems(threadId: string | null) {
  return useQuery({
    queryKey: inspectorItemsKey(threadId),
    queryFn: () => sessionApi.latestItems(threadId as string, INSPECTOR_ITEMS_LIMIT),
    enabled: Boolean(threadId),
  });
}

export function useAgents(retry = true) {
  return useQuery({ queryKey: ['agents'], queryFn: async () => agentsOf(await inspectorApi.listAgents()), retry });
}

/** The enabled skills of both lists; a failing list adds nothing. */
export function useEnabledSkills() {
  const workspacePath = useUi((s) => s.workspacePath);
  return useQuery({
    queryKey: ['inspector-enabled-skills'],
    retry: false,
    queryFn: async () => {
      const [listed, rows] = await Promise.all([
        inspectorApi.listSkills(workspacePath).catch(() => []),
        inspectorApi.skillRows().catch(() => []),
      ]);
      return enabledSkillNames(listed, rows);
    },
  });
}

/** The names of the tools every session has without any server; a failing call gives none. */
export function useBuiltInTools() {
  return useQuery({
    queryKey: ['inspector-built-in-tools'],
    retry: false,
    staleTime: Infinity,
    queryFn: async () => builtInToolNames(await inspectorApi.builtInTools().catch(() => [])),
  });
}

export function useMcpToolLines() {
  return useQuery({
    queryKey: ['inspector-mcp-tools'],
    retry: false,
    queryFn: async () => toolLines(await inspectorApi.mcpTools().catch(() => [])),
  });
}

const SNAPSHOT_EVENTS = new Set(['task_started', 'task_completed', 'turn_completed', 'turn_failed', 'approval_requested']);
const SESSION_EVENTS = new Set(['turn_completed', 'turn_failed', 'interrupted_session_detected', 'tool_result', 'task_completed']);
const GIT_EVENTS = new Set(['tool_result', 'turn_completed']);

/** The cache entries one event of the active session refreshes (query keys, matched as prefixes). */
export function watcherRefreshes(type: string, rootThreadId: string | null, workspacePath: string | null): (readonly unknown[])[] {
  const keys: (readonly unknown[])[] = [];
  if (SNAPSHOT_EVENTS.has(type)) keys.push(TEAM_SNAPSHOT_KEY);
  if (SESSION_EVENTS.has(type)) {
    keys.push(SESSIONS_KEY);
    if (rootThreadId) keys.push(inspectorItemsKey(rootThreadId), contextInfoKey(rootThreadId));
  }
  if (GIT_EVENTS.has(type)) {
    keys.push(workspacePath ? [INSPECTOR_STATUS_KEY, workspacePath] : [INSPECTOR_STATUS_KEY]);
    keys.push(workspacePath ? [INSPECTOR_DIFF_KEY, workspacePath] : [INSPECTOR_DIFF_KEY]);
  }
  return keys;
}

/** The reply being streamed in the active session: begun at a turn start, dropped at its end. */
export const useLiveReply = create<{ sessionId: string | null; text: string }>()(() => ({ sessionId: null, text: '' }));

/** The live reply after one event of the session. */
export function nextLiveReply(current: string, event: SessionEvent): string {
  switch (event.type) {
    case 'turn_started':
    case 'turn_completed':
    case 'turn_failed':
    case 'interrupted_session_detected':
      return '';
    case 'text_delta':
      return current + event.text;
    default:
      return current;
  }
}

/** Mounted while the inspector is open: one listener, the active session's events only. */
export function InspectorWatcher() {
  const { sessionId, rootThreadId } = useActiveSession();
  const workspacePath = useUi((s) => s.workspacePath);
  // Keeps the snapshot poll running whichever tab is shown.
  useTeamSnapshot();
  useSessionEvents(
    (event: SessionEvent) => {
      if (!sessionId || event.session_id !== sessionId) return;
      const live = useLiveReply.getState();
      const text = nextLiveReply(live.sessionId === sessionId ? live.text : '', event);
      if (text !== live.text || live.sessionId !== sessionId) useLiveReply.setState({ sessionId, text });
      for (const queryKey of watcherRefreshes(event.type, rootThreadId, workspacePath)) void queryClient.invalidateQueries({ queryKey });
    },
    [sessionId, rootThreadId, workspacePath],
  );
  return null;
}
