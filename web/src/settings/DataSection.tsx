// The settings window's data section: database facts, vacuum, integrity check, backup, clean-up of
// old sessions, the diagnostics report, and the storage folders named in "config.json".
import { useEffect, useRef, useState } from 'react';
import { useQueryClient } from '@tanstack/react-query';
import { Check } from 'lucide-react';
import { frameApi } from '../frame/api';
import { getLanguage, useLanguage } from '../i18n';
import { shellApi } from '../lib/api';
import { pickFolder, saveDialog } from '../lib/dialog';
import { KEYS, readKey, writeKey } from '../lib/storage';
import { getUiStore } from '../state/store';
import { dataApi, useDbStats } from '../usage/api';
import { backupTime, databaseSizeText, folderOf, retentionDays, RETENTION } from '../usage/logic';
import { Row, useConfigChange } from './Sections';
import { useUserConfig } from './api';
import '../usage/usage.css';

type Action = 'vacuum' | 'integrity' | 'backup' | 'cleanup' | 'diagnostics';
type Outcome = { kind: 'success' | 'failure'; text: string };

const STORAGE_FIELDS = [
  ['data_root', 'storageDataRoot'],
  ['artifacts_dir', 'storageArtifactsDir'],
  ['local_models_dir', 'storageModelsDir'],
] as const;

const BACKUP_NAME = 'Kestrune.sqlite3';
// An example of where a backup may go: a path, the same in every language.
const BACKUP_EXAMPLE = '/home/you/Backups/Kestrune.sqlite3';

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

function OutcomeLine({ outcome, testId }: { outcome: Outcome | undefined; testId: string }) {
  if (!outcome) return null;
  return (
    <span className={`data-outcome ${outcome.kind}`} role="status" data-testid={testId} data-kind={outcome.kind}>
      {outcome.text}
    </span>
  );
}

export function DataSection() {
  const { t, language } = useLanguage();
  const client = useQueryClient();
  const stats = useDbStats();
  const config = useUserConfig();
  const { saving, change } = useConfigChange();
  const { running, outcomes, run } = useActions();
  const [lastBackup, setLastBackup] = useState(() => backupTime(readKey(KEYS.lastDbBackup)));
  const [backupPath, setBackupPath] = useState('');
  const [retention, setRetention] = useState(String(RETENTION.fallback));
  const [copied, setCopied] = useState(false);
  const copiedTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => void (copiedTimer.current && clearTimeout(copiedTimer.current)), []);

  const grouped = (n: number | undefined) => (typeof n === 'number' ? n.toLocaleString(language) : '—');
  const dateText = (ms: number) => new Date(ms).toLocaleDateString(language);
  const dateTimeText = (ms: number) => new Date(ms).toLocaleString(language);
  const facts: Array<[string, string, string]> = [
    ['databaseSize', stats.data ? databaseSizeText(stats.data.db_size_bytes) : '—', 'size'],
    ['usageSessions', grouped(stats.data?.session_count), 'sessions'],
    ['items', grouped(stats.data?.item_count), 'items'],
    ['lastBackup', lastBackup ? dateText(lastBackup) : '—', 'last-backup'],
  ];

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
  const configBusy = !config.isSuccess || saving;

  return (
    <>
      <section className="settings-card" data-testid="data-overview">
        <h3>{t('databaseOverview')}</h3>
        <dl className="data-facts">
          {facts.map(([label, value, id]) => (
            <div key={id} data-testid={`data-fact-${id}`}>
              <dt className="muted">{t(label)}</dt>
              <dd>{value}</dd>
            </div>
          ))}
        </dl>
      </section>

      <Row title={t('vacuum')} description={<><span>{t('vacuumDescription')}</span><OutcomeLine outcome={outcomes.vacuum} testId="data-vacuum-result" /></>}>
        <button type="button" className="settings-button" data-testid="data-vacuum" disabled={running === 'vacuum'} onClick={() => void vacuum()}>
          {running === 'vacuum' ? t('vacuuming') : t('vacuum')}
        </button>
      </Row>
      <Row title={t('integrityCheck')} description={<><span>{t('integrityDescription')}</span><OutcomeLine outcome={outcomes.integrity} testId="data-integrity-result" /></>}>
        <button type="button" className="settings-button" data-testid="data-integrity" disabled={running === 'integrity'} onClick={() => void integrity()}>
          {running === 'integrity' ? t('checking') : t('checkNow')}
        </button>
      </Row>

      <section className="settings-card" data-testid="data-backup">
        <div className="settings-row-text">
          <strong>{t('backup')}</strong>
          <span className="muted" data-testid="data-last-backup">
            {lastBackup ? t('lastBackupAt', { time: dateTimeText(lastBackup) }) : t('lastBackupNever')}
          </span>
          <OutcomeLine outcome={outcomes.backup} testId="data-backup-result" />
        </div>
        <div className="data-inline">
          <input
            data-testid="data-backup-path"
            aria-label={t('backupPath')}
            placeholder={BACKUP_EXAMPLE}
            value={backupPath}
            onChange={(e) => setBackupPath(e.target.value)}
          />
          <button type="button" className="settings-button" data-testid="data-backup-choose" onClick={() => void chooseBackup()}>
            {t('chooseDirectory')}
          </button>
          <button type="button" className="primary" data-testid="data-backup-run" disabled={backupPath.trim() === '' || running === 'backup'} onClick={() => void backup()}>
            {running === 'backup' ? '…' : t('backupNow')}
          </button>
        </div>
      </section>

      <Row title={t('dataRetention')} description={<><span>{t('retentionDescription')}</span><OutcomeLine outcome={outcomes.cleanup} testId="data-cleanup-result" /></>}>
        <input
          className="data-days"
          type="number"
          inputMode="numeric"
          min={RETENTION.min}
          max={RETENTION.max}
          step={1}
          data-testid="data-retention"
          aria-label={t('dataRetention')}
          value={retention}
          onChange={(e) => setRetention(e.target.value)}
        />
        <span className="muted">{t('days')}</span>
        <button type="button" className="settings-button" data-testid="data-cleanup" disabled={running === 'cleanup'} onClick={() => void cleanup()}>
          {running === 'cleanup' ? t('cleaning') : t('cleanUp')}
        </button>
      </Row>

      <Row title={t('diagnostics')} description={t('diagnosticsRowDescription')}>
        <button type="button" className="settings-button" data-testid="data-diagnostics" disabled={running === 'diagnostics'} onClick={() => void diagnostics()}>
          {running === 'diagnostics' ? '…' : copied ? (
            <>
              <Check size={13} /> {t('copied')}
            </>
          ) : (
            t('copyReport')
          )}
        </button>
      </Row>

      <section className="settings-card" data-testid="data-storage">
        <h3>{t('storageLocations')}</h3>
        <div className="data-storage-row" data-testid="data-config-row">
          <div className="settings-row-text">
            <strong>config.json</strong>
            <span className="muted">{configPath ?? '—'}</span>
          </div>
          <span className="settings-actions">
            <button type="button" className="settings-button" data-testid="data-open-config" disabled={!configPath} onClick={() => void openConfigFile()}>
              {t('openConfigFile')}
            </button>
            <button type="button" className="settings-button" data-testid="data-open-config-folder" disabled={!configPath} onClick={() => void openConfigFolder()}>
              {t('openConfigFolder')}
            </button>
          </span>
        </div>
        {STORAGE_FIELDS.map(([field, label]) => (
          <div className="data-storage-row" key={field} data-testid={`data-storage-${field}`} data-customised={!!stored?.[field]}>
            <div className="settings-row-text">
              <strong>{t(label)}</strong>
              <span className="muted" data-testid="data-storage-path">{effective?.[field] ?? '—'}</span>
              <span className="muted data-hint">{t('restartToApply')}</span>
            </div>
            <span className="settings-actions">
              {stored?.[field] && (
                <button type="button" className="settings-button" data-testid="data-storage-reset" disabled={configBusy} onClick={() => void change({ storage: { [field]: null } })}>
                  {t('resetToDefault')}
                </button>
              )}
              <button type="button" className="settings-button" data-testid="data-storage-choose" disabled={configBusy} onClick={() => void chooseFolder(field)}>
                {t('chooseDirectory')}
              </button>
            </span>
          </div>
        ))}
        {!config.data && !config.isLoading && <p className="muted" data-testid="data-desktop-only">{t('desktopOnlyHint')}</p>}
      </section>
    </>
  );
}
