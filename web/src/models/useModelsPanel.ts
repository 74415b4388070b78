// The models panel's data: providers, models, brands and the default as the store holds them, the
// filter, test results of this view and the running test-all batch (polled until it ends), and the
// card actions (test, copy, make default, delete) and the dialog's target.
import { returnAfterSave } from './returnPage';
import { useEffect, useMemo, useRef, useState } from 'react';
import { useQueryClient } from '@tanstack/react-query';
import { modelsApi, type Model, type Provider, type TestBatch } from './api';
import type { DialogTarget } from './useModelDialog';
import { batchEntryResult, batchRunning, failedResult, panelModels, visibleModels, type ProtocolFilter, type TestReading } from './logic';
import {
  invalidateCatalogue,
  invalidateTestReadings,
  useBrands,
  useDefaultModel,
  useLatestTests,
  useModelHealth,
  useModels,
  useProviders,
} from './queries';

export interface ModelsPanelProps {
  providers?: Provider[];
  models?: Model[];
  search?: string;
  compact?: boolean;
  dialogOpen?: boolean;
  onDialogOpenChange?: (open: boolean) => void;
  /** Provider-type filter to start with (the models page reads it once from storage). */
  initialFilter?: ProtocolFilter;
}

export function useModelsPanel(props: ModelsPanelProps) {
  const client = useQueryClient();
  const providersQuery = useProviders(props.providers === undefined);
  const modelsQuery = useModels(props.models === undefined);
  const brands = useBrands().data ?? [];
  const defaultModelId = useDefaultModel().data ?? null;
  const providers = props.providers ?? providersQuery.data;
  const models = props.models ?? modelsQuery.data;
  const loadError = providersQuery.error ?? modelsQuery.error;

  const [filter, setFilter] = useState<ProtocolFilter>(props.initialFilter ?? 'all');
  const [results, setResults] = useState<Record<string, TestReading>>({});
  const [testing, setTesting] = useState<Set<string>>(new Set());
  const [batch, setBatch] = useState<TestBatch | null>(null);
  const operationRef = useRef<string | null>(null);
  const pollTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const [settingDefault, setSettingDefault] = useState(false);
  const [confirmDelete, setConfirmDelete] = useState<Model | null>(null);
  const [capsModel, setCapsModel] = useState<Model | null>(null);

  // The dialog: controlled by the host when it passes the flag, else by the panel.
  const controlled = props.dialogOpen !== undefined;
  const [ownOpen, setOwnOpen] = useState(false);
  const [target, setTarget] = useState<DialogTarget | null>(null);
  const createOpen = controlled ? props.dialogOpen! : ownOpen;
  const setCreateOpen = (open: boolean) => (controlled ? props.onDialogOpenChange?.(open) : setOwnOpen(open));
  // With no provider the empty view offers the add button; the dialog opens only when asked.

  const all = useMemo(() => panelModels(models ?? [], providers ?? []), [models, providers]);
  const shown = useMemo(
    () => visibleModels(models ?? [], providers ?? [], filter, props.search ?? ''),
    [models, providers, filter, props.search],
  );
  const health = useModelHealth(all);
  const storedTests = useLatestTests(all);
  const providerById = useMemo(() => new Map((providers ?? []).map((p) => [p.id, p])), [providers]);

  useEffect(
    () => () => {
      if (pollTimer.current) clearTimeout(pollTimer.current);
      operationRef.current = null;
    },
    [],
  );

  const reloadHealth = () => void invalidateTestReadings(client);
  const reloadAll = () => void invalidateCatalogue(client);
  // A save from the dialog changes what earlier results described: the cards read the store again.
  const onDialogSaved = () => {
    setResults({});
    reloadAll();
  };
  // The dialog is done with (saved, and its test passed when one ran): back to where the user
  // came from, if they were sent here.
  const onDialogDone = () => returnAfterSave();

  const testOne = async (model: Model) => {
    setTesting((s) => new Set(s).add(model.id));
    let result: TestReading;
    try {
      result = await modelsApi.testProvider(model.provider_id, model.id);
    } catch (error) {
      result = failedResult(error);
    }
    setResults((r) => ({ ...r, [model.id]: result }));
    setTesting((s) => {
      const next = new Set(s);
      next.delete(model.id);
      return next;
    });
    reloadHealth();
  };

  const poll = async (operationId: string) => {
    if (operationRef.current !== operationId) return;
    let reply: TestBatch | null;
    try {
      reply = await modelsApi.getModelTestBatch(operationId);
    } catch {
      operationRef.current = null;
      return;
    }
    // A batch the native side no longer knows (it keeps them only until exit) ends the polling.
    if (!reply) operationRef.current = null;
    if (!reply || operationRef.current !== operationId) return;
    setBatch(reply);
    const merged: Record<string, TestReading> = {};
    for (const entry of reply.results ?? []) {
      const r = batchEntryResult(entry);
      if (r) merged[entry.model_id] = r;
    }
    setResults((prev) => ({ ...prev, ...merged }));
    if (batchRunning(reply)) {
      pollTimer.current = setTimeout(() => void poll(operationId), 500);
    } else {
      reloadHealth();
    }
  };

  const testAll = async () => {
    if (batch && batchRunning(batch) && operationRef.current) {
      const id = operationRef.current;
      setBatch({ ...batch, status: 'cancelling' });
      try {
        await modelsApi.cancelModelTests(id);
      } catch {
        // the next poll shows what happened
      }
      return;
    }
    try {
      const started = await modelsApi.testModelsBatch(shown.map((m) => m.id));
      setBatch(started);
      operationRef.current = started.operation_id;
      void poll(started.operation_id);
    } catch {
      // nothing was started
    }
  };

  const copy = async (model: Model) => {
    try {
      await modelsApi.cloneModel(model.id);
      reloadAll();
    } catch {
      // nothing shown; the lists stay as they are
    }
  };

  const makeDefault = async (model: Model) => {
    setSettingDefault(true);
    try {
      await modelsApi.setDefaultModel(model.id);
      reloadAll();
    } catch {
      // nothing shown
    } finally {
      setSettingDefault(false);
    }
  };

  const remove = async (model: Model) => {
    const siblings = (models ?? []).filter((m) => m.provider_id === model.provider_id).length;
    try {
      await modelsApi.deleteModel(model.id);
      if (siblings <= 1) await modelsApi.deleteProvider(model.provider_id);
      reloadAll();
    } catch {
      // nothing shown
    }
  };

  const running = batchRunning(batch);
  const loaded = providers !== undefined;
  const dialogTarget: DialogTarget | null = target ?? (createOpen ? { mode: 'create' } : null);


  return {
    providers,
    models,
    brands,
    defaultModelId,
    loadError,
    filter,
    setFilter,
    results,
    testing,
    batch,
    running,
    loaded,
    shown,
    health,
    storedTests,
    providerById,
    settingDefault,
    confirmDelete,
    setConfirmDelete,
    capsModel,
    setCapsModel,
    createOpen,
    setCreateOpen,
    setTarget,
    dialogTarget,
    onDialogSaved,
    onDialogDone,
    testOne,
    testAll,
    copy,
    makeDefault,
    remove,
  };
}
