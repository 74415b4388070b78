// The data and usage screens' calls and their queries. Figures stay fresh for 30 s and are read
// again only when a screen is shown or its range changes; nothing polls.
import { useQuery } from '@tanstack/react-query';
import { invoke } from '../bridge';
import { MESSAGE_ITEMS, messageSessions, type SessionFacts } from './logic';

export const FRESH_MS = 30_000;

export type { DbStats, UsageOverview } from '../bridge/records';

export const dataApi = {
  dbStats: () => invoke('db_stats', {}),
  vacuum: () => invoke('db_vacuum', {}),
  integrityCheck: async () => String(await invoke('db_integrity_check', {})),
  backup: (destPath: string) => invoke('db_backup', { destPath }),
  cleanup: async (maxAgeDays: number) => Number(await invoke('cleanup_old_data', { maxAgeDays })),
  diagnostics: () => invoke('export_diagnostics', { includeSessions: true, includeLogs: false }),
};

export const usageApi = {
  daily: async (startAtMs: number | null) => (await invoke('usage_daily', { startAtMs })) ?? [],
  overview: (startMs: number | null) => invoke('get_usage_overview', { startMs }),
  exportCsv: async (path: string, startAtMs: number | null) => Number(await invoke('export_usage_csv', { path, startAtMs })),
  sessions: async () => (await invoke('list_sessions', { limit: 5000, offset: 0 })) ?? [],
  rootItems: async (threadId: string) => (await invoke('list_items', { threadId, limit: MESSAGE_ITEMS, offset: 0 })) ?? [],
};

export const useDbStats = () => useQuery({ queryKey: ['db-stats'], queryFn: dataApi.dbStats, retry: false });

/** The session list both usage screens share. */
export const useUsageSessions = () =>
  useQuery({ queryKey: ['usage-overview-sessions'], queryFn: usageApi.sessions, staleTime: FRESH_MS, retry: false });

export const useUsageDaily = (range: string, start: number | null) =>
  useQuery({ queryKey: ['usage-daily', range, start], queryFn: () => usageApi.daily(start), staleTime: FRESH_MS, retry: false });

export const useUsageOverview = (range: string, start: number | null) =>
  useQuery({ queryKey: ['usage-overview-tokens', range, start], queryFn: () => usageApi.overview(start), staleTime: FRESH_MS, retry: false });

/** The root threads' items of the first 60 sessions with one, read in parallel. */
export function useMessageThreads(range: string, sessions: readonly SessionFacts[] | undefined, enabled: boolean) {
  const read = messageSessions(sessions ?? []);
  const identity = read.map((s) => `${s.id}:${s.updated_at_ms ?? ''}`).join(',');
  return useQuery({
    queryKey: ['usage-overview-messages', range, identity],
    queryFn: () => Promise.all(read.map((s) => usageApi.rootItems(s.root_thread_id as string))),
    enabled: enabled && sessions !== undefined,
    staleTime: FRESH_MS,
    retry: false,
  });
}
