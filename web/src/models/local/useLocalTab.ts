// The local tab's data and actions: the catalogue, installed models, runtime, hardware, storage and
// endpoint as the page's queries hold them, each model's state, the default local model, and the
// actions (install, cancel, run, stop, delete, runtime install, storage move), each clearing the
// last error and leaving its sentence in the error bar on failure.
import { useState } from 'react';
import { useQueryClient } from '@tanstack/react-query';
import { useLanguage } from '../../i18n';
import { failureOf } from '../../bridge';
import { errorSentence } from '../../i18n/errors';
import { pickFolder } from '../../lib/dialog';
import { readKey, writeKey } from '../../lib/storage';
import { localApi } from './api';
import { HUB_PROBE_QUERY, reloadLocal, useHubBrowse, type LocalProgress, type useLocalQueries } from './data';
import {
  ACTIVE_STATUSES,
  BUSY_KEY,
  CANCELLED_FAILURE,
  downloadArgs,
  hubReach,
  installedCountOf,
  isInstalled,
  matchesSearch,
  modelState,
  type CatalogEntry,
  type InstalledModel,
  type ModelState,
  type RuntimeInfo,
  type Storage,
} from './logic';
export type LocalSubTab = 'recommended' | 'installed' | 'browse';
export const DEFAULT_LOCAL_KEY = 'kestrune.local.defaultModel';
export const NO_DIRECTORY = '—';
// What the cards show before the first answers arrive.
const NO_RUNTIME: RuntimeInfo = { status: 'missing', version: null, executable: null, checked_at_ms: 0, error: null };
const NO_STORAGE: Storage = {
  directory: NO_DIRECTORY,
  total_bytes: null,
  used_bytes: null,
  free_bytes: null,
  model_bytes: 0,
  migration_allowed: false,
};

type Queries = ReturnType<typeof useLocalQueries>;

export interface LocalTabInput {
  search: string;
  subTab: LocalSubTab;
  queries: Queries;
  progress: LocalProgress;
}

export function useLocalTab({ search, subTab, queries, progress }: LocalTabInput) {
  const { t } = useLanguage();
  const client = useQueryClient();
  const [error, setError] = useState<string | null>(null);
  const [detail, setDetail] = useState<CatalogEntry | null>(null);
  const [defaultId, setDefaultId] = useState<string | null>(() => readKey(DEFAULT_LOCAL_KEY));
  const [moveTarget, setMoveTarget] = useState<string | null>(null);

  const catalog = queries.catalog.data ?? [];
  const installedList = queries.installed.data ?? [];
  const installedById = new Map<string, InstalledModel>(installedList.map((r) => [r.model_id, r]));
  const runtime = queries.runtime.data ?? NO_RUNTIME;
  const hardware = queries.hardware.data;
  const storage = queries.storage.data ?? NO_STORAGE;
  const endpoint = queries.endpoint.data ?? null;
  const installedCount = installedCountOf(catalog, installedList);
  // Whether a model can be downloaded at all: a catalogue entry is offered as available only
  // while the download server can be reached.
  const probe = useHubBrowse(HUB_PROBE_QUERY, true);
  // Its failure says whether anything answered there.
  const hub = hubReach({ isPending: probe.isPending, failure: probe.error ? failureOf(probe.error) : null });
  const checkHub = () => void probe.refetch();

  const stateOf = (entry: CatalogEntry): ModelState =>
    modelState(entry, {
      progress: progress.download,
      endpoint,
      installed: installedById.get(entry.id),
      memoryBytes: hardware?.memory_bytes,
      defaultId,
      hubUnreachable: hub === 'unreachable',
    });

  /** Every action clears the last error; a failure puts its sentence in the error bar. */
  const act = async (work: () => Promise<unknown>) => {
    setError(null);
    try {
      await work();
    } catch (e) {
      setError(errorSentence(e) || t('failed'));
    }
  };

  const install = (entry: CatalogEntry) =>
    act(async () => {
      const args = downloadArgs(entry);
      if (!args) return;
      const taskId = await localApi.download(args);
      const size = entry.quantizations[0]?.size_bytes ?? null;
      progress.setDownload({
        kind: 'download',
        task_id: taskId,
        model_id: entry.id,
        phase: 'queued',
        downloaded_bytes: 0,
        total_bytes: size,
        percentage: 0,
        status: 'queued',
        error: null,
      });
    });

  const cancelDownload = () =>
    act(async () => {
      const p = progress.download;
      if (!p || !ACTIVE_STATUSES.includes(p.status)) return;
      await localApi.cancelDownload(p.task_id);
      progress.setDownload({ ...p, phase: 'cancelled', status: 'error', error: null, failure: CANCELLED_FAILURE });
    });

  const run = (entry: CatalogEntry) =>
    act(async () => {
      try {
        await localApi.start(entry.id);
      } finally {
        void reloadLocal(client, 'local-model-endpoint');
      }
    });

  const stop = () =>
    act(async () => {
      try {
        await localApi.stop();
      } finally {
        void reloadLocal(client, 'local-model-endpoint');
      }
    });

  const remove = (entry: CatalogEntry) =>
    act(async () => {
      if (!(await localApi.canDelete(entry.id))) {
        setError(t(BUSY_KEY));
        return;
      }
      await localApi.remove(entry.id);
      await reloadLocal(client, 'local-model-installed', 'local-model-storage');
    });

  const setDefault = (entry: CatalogEntry) => {
    setError(null);
    writeKey(DEFAULT_LOCAL_KEY, entry.id);
    setDefaultId(entry.id);
  };

  const openFolder = () =>
    act(async () => {
      if (storage.directory === NO_DIRECTORY) return;
      await localApi.openPath(storage.directory);
    });

  const installRuntime = () =>
    act(async () => {
      const taskId = await localApi.installRuntime(runtime.status === 'ready');
      progress.setRuntimeTaskId(taskId);
      void reloadLocal(client, 'local-model-runtime', 'local-model-activity');
    });

  const cancelRuntime = () =>
    act(async () => {
      if (!progress.runtimeTaskId) return;
      await localApi.cancelRuntime(progress.runtimeTaskId);
      progress.setRuntimeTaskId(null);
    });

  const pickStorage = () =>
    act(async () => {
      if (!storage.migration_allowed) return;
      const path = await pickFolder();
      if (!path || path === storage.directory) return;
      setMoveTarget(path);
    });

  const moveStorage = (destination: string) =>
    act(async () => {
      setMoveTarget(null);
      await localApi.migrateStorage(destination);
      await reloadLocal(client, 'local-model-storage', 'local-model-installed');
    });

  const loading = queries.catalog.isPending || queries.installed.isPending;
  const visible = catalog.filter(
    (e) => matchesSearch(e, search) && (subTab !== 'installed' || isInstalled(installedById.get(e.id))),
  );


  return {
    error,
    setError,
    detail,
    setDetail,
    moveTarget,
    setMoveTarget,
    catalog,
    installedList,
    installedById,
    runtime,
    hardware,
    storage,
    installedCount,
    hub,
    checkHub,
    checkingHub: probe.isFetching,
    stateOf,
    install,
    cancelDownload,
    run,
    stop,
    remove,
    setDefault,
    openFolder,
    installRuntime,
    cancelRuntime,
    pickStorage,
    moveStorage,
    loading,
    visible,
  };
}

export type LocalTabState = ReturnType<typeof useLocalTab>;
