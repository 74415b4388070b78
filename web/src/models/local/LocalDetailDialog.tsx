// A local model's detail dialog: its launch parameters with a fresh memory estimate for every
// change, its facts, its last log entries, and save (installed) or install.
import { useEffect } from 'react';
import { X } from 'lucide-react';
import { useLanguage } from '../../i18n';
import { sizeText, type CatalogEntry } from './logic';
import { useLocalDetail, type LocalDetailState } from './useLocalDetail';

const CONTEXT_STEP = 512;

interface Props {
  entry: CatalogEntry;
  installed: boolean;
  /** The download server cannot be reached: installing cannot start. */
  downloadBlocked?: boolean;
  onInstall(): void;
  onClose(): void;
}

export function LocalDetailDialog({ entry, installed, downloadBlocked = false, onInstall, onClose }: Props) {
  const { t, language } = useLanguage();
  const detail = useLocalDetail(entry, installed);
  const { form, notice, recentLogs } = detail;

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => e.key === 'Escape' && onClose();
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [onClose]);

  const e = detail.estimate;
  const estimateLine = e
    ? `${e.fits_device ? t('fitsDevice') : t('memoryWarning')} · ${t('memoryEstimate')} ${sizeText(e.estimated_memory_bytes)}${
        e.available_memory_bytes ? ` / ${sizeText(e.available_memory_bytes)}` : ''
      }`
    : t('estimateHint');

  return (
    <div className="backdrop" onMouseDown={(ev) => ev.target === ev.currentTarget && onClose()}>
      <div className="dialog model-dialog" role="dialog" aria-modal="true" data-testid="local-dialog">
        <header className="model-dialog-head">
          <h2>{entry.name}</h2>
          <button type="button" className="icon" aria-label={t('close')} onClick={onClose}>
            <X size={16} />
          </button>
        </header>
        <div className="model-dialog-body">
          <LaunchFields entry={entry} detail={detail} />
          <dl className="local-facts">
            <dt>{t('architecture')}</dt>
            <dd>{entry.architecture}</dd>
            <dt>{t('parameterCount')}</dt>
            <dd>{entry.parameter_count}</dd>
            <dt>{t('configuredContext')}</dt>
            <dd>{form.context_tokens}</dd>
            <dt>{t('license')}</dt>
            <dd>{entry.license}</dd>
            <dt>{t('repository')}</dt>
            <dd>
              {entry.repo} · {entry.source}
            </dd>
          </dl>
          <p className={e && !e.fits_device ? 'card-hint' : 'test-line'} data-testid="local-estimate">
            {estimateLine}
          </p>
          {recentLogs.length > 0 && (
            <ul className="local-logs" data-testid="local-logs-list">
              {recentLogs.map((l, i) => (
                <li key={`${l.at_ms}-${i}`}>
                  <time>{new Date(l.at_ms).toLocaleTimeString(language)}</time> {l.message}
                </li>
              ))}
            </ul>
          )}
          {notice && (
            <p className={notice.ok ? 'test-line test-success' : 'models-alert'} data-testid="local-dialog-notice">
              {notice.text}
            </p>
          )}
        </div>
        <div className="dialog-actions">
          <button type="button" onClick={onClose}>
            {t('close')}
          </button>
          {installed ? (
            <button type="button" className="primary" data-testid="param-save" onClick={detail.save}>
              {t('saveParameters')}
            </button>
          ) : (
            <button
              type="button"
              className="primary"
              data-testid="dialog-install"
              disabled={downloadBlocked}
              title={downloadBlocked ? t('hubUnreachableNotice') : undefined}
              onClick={() => {
                onInstall();
                onClose();
              }}
            >
              {t('installModel')}
            </button>
          )}
        </div>
      </div>
    </div>
  );
}

/** The launch parameters' fields; every change clears the last notice and asks for a new estimate. */
function LaunchFields({ entry, detail }: { entry: CatalogEntry; detail: LocalDetailState }) {
  const { t } = useLanguage();
  const { form, patch } = detail;
  return (
    <div className="form-grid">
      <label>
        {t('quantization')}
        <select data-testid="param-quantization" value={form.quantization} onChange={(ev) => patch({ quantization: ev.target.value })}>
          {entry.quantizations.map((q) => (
            <option key={q.name} value={q.name}>
              {q.name} · {sizeText(q.size_bytes)}
            </option>
          ))}
        </select>
      </label>
      <label>
        {t('contextTokens')}
        <input
          type="number"
          data-testid="param-context"
          min={CONTEXT_STEP}
          max={entry.context_tokens}
          step={CONTEXT_STEP}
          value={form.context_tokens}
          onChange={(ev) => {
            const value = Number(ev.target.value);
            if (Number.isFinite(value) && value > 0) patch({ context_tokens: Math.round(value) });
          }}
        />
      </label>
      <label>
        {t('kvCache')}
        <select data-testid="param-kv" value={form.kv_cache_type} onChange={(ev) => patch({ kv_cache_type: ev.target.value })}>
          <option value="f16">F16</option>
          <option value="q8">Q8</option>
        </select>
      </label>
      <div className="wide local-switches">
        <label className="check">
          <input type="checkbox" data-testid="param-vision" checked={form.vision} onChange={(ev) => patch({ vision: ev.target.checked })} />
          {t('visionInput')}
        </label>
        <label className="check">
          <input type="checkbox" data-testid="param-mtp" checked={form.mtp} onChange={(ev) => patch({ mtp: ev.target.checked })} />
          {t('multiTokenPrediction')}
        </label>
      </div>
      <label className="wide">
        {t('chatTemplate')}
        <textarea
          rows={3}
          data-testid="param-template"
          placeholder={t('autoTemplate')}
          value={form.chat_template ?? ''}
          onChange={(ev) => patch({ chat_template: ev.target.value === '' ? null : ev.target.value })}
        />
      </label>
    </div>
  );
}
