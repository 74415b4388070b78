// The local tab's calls and queries. Cache keys as the page names them; the polled ones run only
// while the models page is mounted, and the three progress events are listened to only then.
import { useEffect, useState } from 'react';
import { useQuery, useQueryClient, type QueryClient } from '@tanstack/react-query';
import { listen } from '../../bridge';
import { useSubscription } from '../../lib/useSubscription';
import { localApi } from './api';
import { FINAL_STATUSES, takeOverActivity, type JobProgress, type Progress } from './logic';


const reload = (client: QueryClient, ...keys: string[]) =>
  Promise.all(keys.map((key) => client.invalidateQueries({ queryKey: [key] })));

export const reloadLocal = reload;

/** The page-wide local queries (the catalogue also gives the tab its count). */
export function useLocalQueries() {
  const catalog = useQuery({ queryKey: ['local-model-catalog'], queryFn: localApi.catalog, staleTime: Infinity });
  const installed = useQuery({ queryKey: ['local-model-installed'], queryFn: localApi.installed });
  const activity = useQuery({ queryKey: ['local-model-activity'], queryFn: localApi.activity, refetchInterval: 5000 });
  const runtime = useQuery({ queryKey: ['local-model-runtime'], queryFn: localApi.runtime, refetchInterval: 5000 });
  const hardware = useQuery({ queryKey: ['local-model-hardware'], queryFn: localApi.hardware, staleTime: 30000 });
  const storage = useQuery({ queryKey: ['local-model-storage'], queryFn: localApi.storage, refetchInterval: 10000 });
  const endpoint = useQuery({ queryKey: ['local-model-endpoint'], queryFn: localApi.endpoint, refetchInterval: 3000 });
  return { catalog, installed, activity, runtime, hardware, storage, endpoint };
}

/**
 * The browse tab's empty search, asked on opening the local tab too: its answer (or that nothing
 * answered) tells whether the download server can be reached.
 */
export const HUB_PROBE_QUERY = '';

export function useHubBrowse(query: string, enabled: boolean) {
  return useQuery({
    queryKey: ['local-model-browse', query],
    queryFn: () => localApi.browse(query),
    enabled,
    staleTime: 30000,
    retry: false,
  });
}

export interface LocalProgress {
  download: JobProgress | null;
  runtime: JobProgress | null;
  runtimeTaskId: string | null;
  setDownload(p: JobProgress | null): void;
  setRuntimeTaskId(id: string | null): void;
}

/**
 * The one tracked download and runtime job: set by a start, by the events and by the activity
 * list (so work begun before the page opened, or before a restart, shows). Lives as long as the
 * page, on both tabs.
 */
export function useLocalProgress(activity: Progress[] | undefined): LocalProgress {
  const client = useQueryClient();
  const [download, setDownload] = useState<JobProgress | null>(null);
  const [runtime, setRuntime] = useState<JobProgress | null>(null);
  const [runtimeTaskId, setRuntimeTaskId] = useState<string | null>(null);

  useEffect(() => {
    if (!activity || activity.length === 0) return;
    const taken = takeOverActivity(activity);
    if (taken.download) setDownload(taken.download);
    if (taken.runtime) {
      setRuntime(taken.runtime);
      setRuntimeTaskId(taken.runtimeTaskId);
    }
  }, [activity]);

  useSubscription(
    () =>
      listen('local-model-download-progress', (payload) => {
        const p = payload as JobProgress;
        setDownload(p);
        // A download that ended says something of the download server too: ask it again.
        if (FINAL_STATUSES.includes(p.status))
          void reload(client, 'local-model-installed', 'local-model-storage', 'local-model-activity', 'local-model-browse');
      }),
    [],
  );
  useSubscription(
    () =>
      listen('local-model-runtime-progress', (payload) => {
        const p = payload as JobProgress;
        setRuntime(p);
        if (FINAL_STATUSES.includes(p.status)) {
          setRuntimeTaskId(null);
          void reload(client, 'local-model-runtime', 'local-model-activity');
        }
      }),
    [],
  );
  useSubscription(() => listen('local-model-status', () => void reload(client, 'local-model-endpoint')), []);
  return { download, runtime, runtimeTaskId, setDownload, setRuntimeTaskId };
}
