// A model's capability verdicts: each capability with its support level, source and confidence,
// the level the user picks, and a probe button per media profile.
import { useEffect } from 'react';
import { X } from 'lucide-react';
import { useLanguage } from '../i18n';
import type { CapabilityRecord, Model } from './api';
import { SUPPORT_LEVELS, capabilityLabelKey, capabilityRows, capabilitySourceText, confidenceText } from './logic';
import { useCapabilities } from './useCapabilities';

const LEVEL_KEYS: Record<(typeof SUPPORT_LEVELS)[number], string> = {
  supported: 'capLevelSupported',
  unsupported: 'capLevelUnsupported',
  unknown: 'capLevelUnknown',
};

export function CapabilitiesDialog({ model, onClose }: { model: Model; onClose(): void }) {
  const { t } = useLanguage();
  const { records, profiles, error, saving, probing, verdict, choose, probe } = useCapabilities(model);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => e.key === 'Escape' && !probing && onClose();
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [onClose, probing]);

  return (
    <div className="backdrop" onMouseDown={(e) => e.target === e.currentTarget && !probing && onClose()}>
      <div className="dialog model-dialog caps-dialog" role="dialog" aria-modal="true" aria-label={t('capabilitiesTitle', { name: model.display_name })} data-testid="caps-dialog">
        <header className="model-dialog-head">
          <h2>{t('capabilitiesTitle', { name: model.display_name })}</h2>
          <button type="button" className="icon" aria-label={t('close')} data-testid="caps-close" disabled={!!probing} onClick={onClose}>
            <X size={16} />
          </button>
        </header>
        <div className="model-dialog-body">
          {records === null && !error ? (
            <p className="test-line">{t('capsLoading')}</p>
          ) : (
            <CapabilityTable records={records} busy={saving !== null || probing !== null} onChoose={(capability, level) => void choose(capability, level)} />
          )}
        </div>
        {/* Outside the scrolling table, so the outcome is seen at any window height. */}
        {(error || verdict) && (
          <div className="caps-outcome">
            {error && (
              <p className="models-alert" role="alert" data-testid="caps-error">
                {error}
              </p>
            )}
            {verdict && (
              <p className={`test-line test-${verdict.kind === 'passed' ? 'success' : 'failed'}`} role="status" data-testid="caps-verdict" data-kind={verdict.kind}>
                {verdict.text}
              </p>
            )}
          </div>
        )}
        <div className="dialog-actions">
          {profiles.map((profile) => (
            <button
              type="button"
              key={profile.profile}
              data-testid={`caps-probe-${profile.profile}`}
              disabled={probing !== null || saving !== null}
              onClick={() => void probe(profile)}
            >
              {probing === profile.profile ? t('probing') : t(profile.profile === 'audio' ? 'probeAudio' : 'probeVision')}
            </button>
          ))}
          <button type="button" className="primary" data-testid="caps-done" disabled={!!probing} onClick={onClose}>
            {t('close')}
          </button>
        </div>
      </div>
    </div>
  );
}

function CapabilityTable({ records, busy, onChoose }: { records: CapabilityRecord[] | null; busy: boolean; onChoose(capability: string, level: string): void }) {
  const { t } = useLanguage();
  // A failed first load shows the headings only, above its error.
  return (
    <table className="caps-table" data-testid="caps-table">
      <thead>
        <tr>
          <th>{t('capsCapability')}</th>
          <th>{t('capsSupportLevel')}</th>
          <th>{t('capsSource')}</th>
          <th>{t('capsConfidence')}</th>
        </tr>
      </thead>
      <tbody>
        {(records ? capabilityRows(records) : []).map(({ capability, record }) => (
          <tr key={capability} data-testid="caps-row" data-capability={capability}>
            <td>{t(capabilityLabelKey(capability))}</td>
            <td>
              <select
                aria-label={t(capabilityLabelKey(capability))}
                data-testid="caps-level"
                value={record?.support_level ?? 'unknown'}
                disabled={busy}
                onChange={(e) => onChoose(capability, e.target.value)}
              >
                {SUPPORT_LEVELS.map((level) => (
                  <option key={level} value={level}>
                    {t(LEVEL_KEYS[level])}
                  </option>
                ))}
              </select>
            </td>
            <td data-testid="caps-source">{record ? capabilitySourceText(record.source, t) : t('capsNotRecorded')}</td>
            <td data-testid="caps-confidence">{confidenceText(record?.confidence)}</td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}
