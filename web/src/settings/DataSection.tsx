// The settings window's data section: database facts, vacuum, integrity check, backup, clean-up of
// old sessions, the diagnostics report, and the storage folders named in "config.json".
import { Check } from 'lucide-react';
import { useLanguage } from '../i18n';
import { databaseSizeText, RETENTION } from '../usage/logic';
import { Row } from './Sections';
import { useDatabase, useStorage, type DatabaseState, type Outcome, type StorageState } from './useDataSection';
import '../usage/usage.css';

const STORAGE_FIELDS = [
  ['data_root', 'storageDataRoot'],
  ['artifacts_dir', 'storageArtifactsDir'],
  ['local_models_dir', 'storageModelsDir'],
] as const;

// An example of where a backup may go: a path, the same in every language.
const BACKUP_EXAMPLE = '/home/you/Backups/Kestrune.sqlite3';

function OutcomeLine({ outcome, testId }: { outcome: Outcome | undefined; testId: string }) {
  if (!outcome) return null;
  return (
    <span className={`data-outcome ${outcome.kind}`} role="status" data-testid={testId} data-kind={outcome.kind}>
      {outcome.text}
    </span>
  );
}

export function DataSection() {
  const { t } = useLanguage();
  const db = useDatabase();
  const storage = useStorage();
  const { running, outcomes } = db;

  return (
    <>
      <DatabaseOverview db={db} />

      <Row title={t('vacuum')} description={<><span>{t('vacuumDescription')}</span><OutcomeLine outcome={outcomes.vacuum} testId="data-vacuum-result" /></>}>
        <button type="button" className="settings-button" data-testid="data-vacuum" disabled={running === 'vacuum'} onClick={() => void db.vacuum()}>
          {running === 'vacuum' ? t('vacuuming') : t('vacuum')}
        </button>
      </Row>
      <Row title={t('integrityCheck')} description={<><span>{t('integrityDescription')}</span><OutcomeLine outcome={outcomes.integrity} testId="data-integrity-result" /></>}>
        <button type="button" className="settings-button" data-testid="data-integrity" disabled={running === 'integrity'} onClick={() => void db.integrity()}>
          {running === 'integrity' ? t('checking') : t('checkNow')}
        </button>
      </Row>

      <BackupCard db={db} />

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
          value={db.retention}
          onChange={(e) => db.setRetention(e.target.value)}
        />
        <span className="muted">{t('days')}</span>
        <button type="button" className="settings-button" data-testid="data-cleanup" disabled={running === 'cleanup'} onClick={() => void db.cleanup()}>
          {running === 'cleanup' ? t('cleaning') : t('cleanUp')}
        </button>
      </Row>

      <Row title={t('diagnostics')} description={t('diagnosticsRowDescription')}>
        <button type="button" className="settings-button" data-testid="data-diagnostics" disabled={running === 'diagnostics'} onClick={() => void db.diagnostics()}>
          {running === 'diagnostics' ? '…' : db.copied ? (
            <>
              <Check size={13} /> {t('copied')}
            </>
          ) : (
            t('copyReport')
          )}
        </button>
      </Row>

      <StorageCard storage={storage} />
    </>
  );
}

function DatabaseOverview({ db }: { db: DatabaseState }) {
  const { t, language } = useLanguage();
  const { stats, lastBackup } = db;
  const grouped = (n: number | undefined) => (typeof n === 'number' ? n.toLocaleString(language) : '—');
  const facts: Array<[string, string, string]> = [
    ['databaseSize', stats ? databaseSizeText(stats.db_size_bytes) : '—', 'size'],
    ['usageSessions', grouped(stats?.session_count), 'sessions'],
    ['items', grouped(stats?.item_count), 'items'],
    ['lastBackup', lastBackup ? new Date(lastBackup).toLocaleDateString(language) : '—', 'last-backup'],
  ];
  return (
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
  );
}

function BackupCard({ db }: { db: DatabaseState }) {
  const { t, language } = useLanguage();
  const { lastBackup, backupPath, running } = db;
  return (
    <section className="settings-card" data-testid="data-backup">
      <div className="settings-row-text">
        <strong>{t('backup')}</strong>
        <span className="muted" data-testid="data-last-backup">
          {lastBackup ? t('lastBackupAt', { time: new Date(lastBackup).toLocaleString(language) }) : t('lastBackupNever')}
        </span>
        <OutcomeLine outcome={db.outcomes.backup} testId="data-backup-result" />
      </div>
      <div className="data-inline">
        <input
          data-testid="data-backup-path"
          aria-label={t('backupPath')}
          placeholder={BACKUP_EXAMPLE}
          value={backupPath}
          onChange={(e) => db.setBackupPath(e.target.value)}
        />
        <button type="button" className="settings-button" data-testid="data-backup-choose" onClick={() => void db.chooseBackup()}>
          {t('chooseDirectory')}
        </button>
        <button type="button" className="primary" data-testid="data-backup-run" disabled={backupPath.trim() === '' || running === 'backup'} onClick={() => void db.backup()}>
          {running === 'backup' ? '…' : t('backupNow')}
        </button>
      </div>
    </section>
  );
}

function StorageCard({ storage }: { storage: StorageState }) {
  const { t } = useLanguage();
  const { effective, stored, configPath, busy } = storage;
  return (
    <section className="settings-card" data-testid="data-storage">
      <h3>{t('storageLocations')}</h3>
      <div className="data-storage-row" data-testid="data-config-row">
        <div className="settings-row-text">
          <strong>config.json</strong>
          <span className="muted">{configPath ?? '—'}</span>
        </div>
        <span className="settings-actions">
          <button type="button" className="settings-button" data-testid="data-open-config" disabled={!configPath} onClick={() => void storage.openConfigFile()}>
            {t('openConfigFile')}
          </button>
          <button type="button" className="settings-button" data-testid="data-open-config-folder" disabled={!configPath} onClick={() => void storage.openConfigFolder()}>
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
              <button type="button" className="settings-button" data-testid="data-storage-reset" disabled={busy} onClick={() => void storage.resetFolder(field)}>
                {t('resetToDefault')}
              </button>
            )}
            <button type="button" className="settings-button" data-testid="data-storage-choose" disabled={busy} onClick={() => void storage.chooseFolder(field)}>
              {t('chooseDirectory')}
            </button>
          </span>
        </div>
      ))}
      {storage.desktopOnly && <p className="muted" data-testid="data-desktop-only">{t('desktopOnlyHint')}</p>}
    </section>
  );
}
