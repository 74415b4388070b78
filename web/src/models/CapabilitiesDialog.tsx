// A model's capability verdicts: each capability with its support level, source and confidence,
// a level the user picks stored as the user's own verdict, and a probe of the media profiles with
// a sample file chosen in the file picker and ingested as attachments are.
import { useEffect, useState } from 'react';
import { X } from 'lucide-react';
import { useLanguage } from '../i18n';
import { openDialog } from '../lib/dialog';
import { modelsApi, type CapabilityRecord, type Model, type ProbeProfile } from './api';
import {
  SUPPORT_LEVELS,
  capabilityLabelKey,
  capabilityRows,
  capabilitySourceText,
  confidenceText,
  errorText,
  sampleFitsProfile,
} from './logic';

const SAMPLE_EXTENSIONS: Record<string, string[]> = {
  vision: ['png', 'jpg', 'jpeg', 'gif', 'webp'],
  audio: ['wav', 'mp3', 'ogg', 'flac', 'm4a'],
};

const LEVEL_KEYS: Record<(typeof SUPPORT_LEVELS)[number], string> = {
  supported: 'capLevelSupported',
  unsupported: 'capLevelUnsupported',
  unknown: 'capLevelUnknown',
};

type Verdict = { kind: 'passed' | 'failed'; text: string };

export function CapabilitiesDialog({ model, onClose }: { model: Model; onClose(): void }) {
  const { t } = useLanguage();
  const [records, setRecords] = useState<CapabilityRecord[] | null>(null);
  const [profiles, setProfiles] = useState<ProbeProfile[]>([]);
  const [error, setError] = useState('');
  const [saving, setSaving] = useState<string | null>(null);
  const [probing, setProbing] = useState<string | null>(null);
  const [verdict, setVerdict] = useState<Verdict | null>(null);

  useEffect(() => {
    let live = true;
    modelsApi.listCapabilities(model.id).then(
      (list) => live && setRecords(list),
      (e) => live && setError(errorText(e)),
    );
    modelsApi.listProbeProfiles().then(
      (list) => live && setProfiles(list.filter((p) => p.requires_media)),
      (e) => live && setError(errorText(e)),
    );
    return () => {
      live = false;
    };
  }, [model.id]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => e.key === 'Escape' && !probing && onClose();
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [onClose, probing]);

  const choose = async (capability: string, level: string) => {
    setError('');
    setSaving(capability);
    try {
      await modelsApi.setCapability(model.id, capability, level);
      setRecords(await modelsApi.listCapabilities(model.id));
    } catch (e) {
      setError(errorText(e));
    } finally {
      setSaving(null);
    }
  };

  const probe = async (profile: ProbeProfile) => {
    setError('');
    setVerdict(null);
    const picked = await openDialog({
      multiple: false,
      title: t(profile.profile === 'audio' ? 'probeChooseAudio' : 'probeChooseImage'),
      filters: SAMPLE_EXTENSIONS[profile.profile]
        ? [{ name: t(profile.profile === 'audio' ? 'probeAudioFiles' : 'probeImageFiles'), extensions: SAMPLE_EXTENSIONS[profile.profile] }]
        : undefined,
    });
    const path = Array.isArray(picked) ? picked[0] : picked;
    if (!path) return;
    setProbing(profile.profile);
    try {
      const sample = await modelsApi.ingestSample(path);
      if (!sampleFitsProfile(profile.profile, sample.mime_type)) {
        setVerdict({ kind: 'failed', text: t(profile.profile === 'audio' ? 'probeNeedsAudio' : 'probeNeedsImage') });
        return;
      }
      const after = await modelsApi.probeCapabilities(model.id, profile.profile, sample.id);
      setRecords(after);
      setVerdict({ kind: 'passed', text: t('probePassed', { capability: t(capabilityLabelKey(profile.capability)) }) });
    } catch (e) {
      setVerdict({ kind: 'failed', text: errorText(e) });
    } finally {
      setProbing(null);
    }
  };

  const rows = records ? capabilityRows(records) : [];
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
                {rows.map(({ capability, record }) => (
                  <tr key={capability} data-testid="caps-row" data-capability={capability}>
                    <td>{t(capabilityLabelKey(capability))}</td>
                    <td>
                      <select
                        aria-label={t(capabilityLabelKey(capability))}
                        data-testid="caps-level"
                        value={record?.support_level ?? 'unknown'}
                        disabled={saving !== null || probing !== null}
                        onChange={(e) => void choose(capability, e.target.value)}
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
