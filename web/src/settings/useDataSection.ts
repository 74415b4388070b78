// The data section's data: the database facts, the maintenance actions (vacuum, integrity check,
// backup, clean-up of old sessions, the diagnostics report) one at a time with the outcome of each,
// and the storage folders of "config.json" with the ways to open and change them.
import { useEffect, useRef, useState } from 'react';
import { useQueryClient } from '@tanstack/react-query';
import { frameApi } from '../frame/api';
import { getLanguage, useLanguage } from '../i18n';
import { shellApi } from '../lib/api';
import { pickFolder, saveDialog } from '../lib/dialog';
import { KEYS, readKey, writeKey } from '../lib/storage';
import { getUiStore } from '../state/store';
import { dataApi, useDbStats } from '../usage/api';
import { backupTime, folderOf, retentionDays, RETENTION } from '../usage/logic';
import { useConfigChange } from './Sections';
import { useUserConfig } from './api';

export type Action = 'vacuum' | 'integrity' | 'backup' | 'cleanup' | 'diagnostics';
export type Outcome = { kind: 'success' | 'failure'; text: string };

const BACKUP_NAME = 'Kestrune.sqlite3';

/** One action at a time per button; a failure leaves the button as it was and shows nothing. */
function useActions() {
  const [running, setRunning] = useState<Action | null>(null);
  const [outcomes, setOutcomes] = useState<Partial<Record<Action, Outcome>>>({});
  const run = async (action: Action, body: () => Promise<Outcome | null>) => {
    setRunning(action);
    setOutcomes((o) => ({ ...o, [action]: undefined }));
    try {
      const outcome = await body();
      if (outcome) setOutcomes((o) => ({ ...o, [action]: outcome }));
    } catch {
      // nothing shown: the button returns to its normal state
    } finally {
      setRunning(null);
    }
  };
  return { running, outcomes, run };
}

export type DatabaseState = ReturnType<typeof useDatabase>;

export function useDatabase() {
  const { t } = useLanguage();
  const client = useQueryClient();
  const stats = useDbStats();
  const { running, outcomes, run } = useActions();
  const [lastBackup, setLastBackup] = useState(() => backupTime(readKey(KEYS.lastDbBackup)));
  const [backupPath, setBackupPath] = useState('');
  const [retention, setRetention] = useState(String(RETENTION.fallback));
  const [copied, setCopied] = useState(false);
  const copiedTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => void (copiedTimer.current && clearTimeout(copiedTimer.current)), []);

  const vacuum = () =>
    run('vacuum', async () => {
      await dataApi.vacuum();
      await client.invalidateQueries({ queryKey: ['db-stats'] });
      return { kind: 'success', text: t('vacuumDone') };
    });
  const integrity = () =>
    run('integrity', async () => {
      const reply = await dataApi.integrityCheck();
      return reply === 'ok' ? { kind: 'success', text: t('databaseHealthy') } : { kind: 'failure', text: reply };
    });
  const chooseBackup = async () => {
    try {
      const chosen = await saveDialog({ defaultPath: backupPath.trim() || BACKUP_NAME, filters: [{ name: 'SQLite', extensions: ['sqlite3', 'db'] }] });
      if (chosen) setBackupPath(chosen);
    } catch {
      // the field keeps its text
    }
  };
  const backup = () =>
    run('backup', async () => {
      await dataApi.backup(backupPath.trim());
      const at = Date.now();
      writeKey(KEYS.lastDbBackup, String(at));
      setLastBackup(at);
      return { kind: 'success', text: t('backupCreated') };
    });
  const cleanup = () =>
    run('cleanup', async () => {
      const days = retentionDays(retention);
      setRetention(String(days));
      const count = await dataApi.cleanup(days);
      void client.invalidateQueries({ queryKey: ['db-stats'] });
      void client.invalidateQueries({ queryKey: ['sessions'] });
      return { kind: 'success', text: t('sessionsCleaned', { count: count.toLocaleString(getLanguage()) }) };
    });
  const diagnostics = () =>
    run('diagnostics', async () => {
      const report = await dataApi.diagnostics();
      try {
        await navigator.clipboard.writeText(JSON.stringify(report, null, 2));
      } catch {
        // a refused clipboard shows nothing
        return null;
      }
      setCopied(true);
      if (copiedTimer.current) clearTimeout(copiedTimer.current);
      copiedTimer.current = setTimeout(() => setCopied(false), 2500);
      return null;
    });

  return {
    stats: stats.data,
    running,
    outcomes,
    lastBackup,
    backupPath,
    setBackupPath,
    retention,
    setRetention,
    copied,
    vacuum,
    integrity,
    chooseBackup,
    backup,
    cleanup,
    diagnostics,
  };
}

export type StorageState = ReturnType<typeof useStorage>;

export function useStorage() {
  const config = useUserConfig();
  const { saving, change } = useConfigChange();
  const effective = config.data?.effective;
  const stored = config.data?.config?.storage;
  const configPath = effective?.config_path;
  const openFailed = () => getUiStore().getState().notify('error', 'failed');
  const openConfigFile = async () => {
    try {
      await frameApi.openConfigFile();
    } catch {
      openFailed();
    }
  };
  const openConfigFolder = async () => {
    try {
      await shellApi.openPath(folderOf(configPath ?? ''));
    } catch {
      openFailed();
    }
  };
  const chooseFolder = async (field: string) => {
    const path = await pickFolder().catch(() => null);
    if (path) await change({ storage: { [field]: path } });
  };
  const resetFolder = (field: string) => change({ storage: { [field]: null } });

  return {
    effective,
    stored,
    configPath,
    busy: !config.isSuccess || saving,
    // Without the desktop side there is no configuration to read.
    desktopOnly: !config.data && !config.isLoading,
    openConfigFile,
    openConfigFolder,
    chooseFolder,
    resetFolder,
  };
}
