// The inspector's git queries, shared by its git and diff tabs and refreshed by the session
// event watcher after tool results and finished turns.
import { keepPreviousData, useQuery } from '@tanstack/react-query';
import { queryClient } from '../lib/queryClient';
import { scmApi } from './api';

export const INSPECTOR_STATUS_KEY = 'inspector-git-status';
export const INSPECTOR_DIFF_KEY = 'inspector-git-diff';
const FRESH_MS = 1500;
export const POLL_MS = 4000;

// Fresh for a moment, never retried, the previous answer kept while refreshing, polled while shown.
function useInspectorQuery<T extends object>(key: string, folder: string | null, polling: boolean, fetch: (folder: string) => Promise<T>) {
  return useQuery({
    queryKey: [key, folder ?? ''],
    queryFn: () => fetch(folder as string),
    enabled: Boolean(folder),
    staleTime: FRESH_MS,
    retry: false,
    placeholderData: keepPreviousData,
    refetchInterval: polling ? POLL_MS : false,
  });
}

export const useInspectorStatus = (folder: string | null, polling: boolean) => useInspectorQuery(INSPECTOR_STATUS_KEY, folder, polling, scmApi.status);

/** The whole working tree's diff. */
export const useInspectorDiff = (folder: string | null, polling: boolean) => useInspectorQuery(INSPECTOR_DIFF_KEY, folder, polling, (path) => scmApi.diff(path));

/**
 * One untracked file's diff: the whole-tree diff leaves files git does not track out, while the
 * one-file diff answers them as new files. Kept under the diff key, so refreshes reach it too.
 */
export function useInspectorUntrackedDiff(folder: string | null, file: string | null, polling: boolean) {
  return useQuery({
    queryKey: [INSPECTOR_DIFF_KEY, folder ?? '', file ?? ''],
    queryFn: () => scmApi.diff(folder as string, { file: file as string }),
    enabled: Boolean(folder) && Boolean(file),
    staleTime: FRESH_MS,
    retry: false,
    refetchInterval: polling ? POLL_MS : false,
  });
}

export function refreshInspectorGit(folder: string | null): Promise<unknown> {
  return Promise.all([
    queryClient.invalidateQueries({ queryKey: [INSPECTOR_STATUS_KEY, folder ?? ''] }),
    queryClient.invalidateQueries({ queryKey: [INSPECTOR_DIFF_KEY, folder ?? ''] }),
  ]);
}
