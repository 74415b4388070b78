// The capabilities dialog's data: a model's capability verdicts and the media probe profiles, the
// level the user picks stored as the user's own verdict, and a probe with a sample file chosen in
// the file picker and ingested as attachments are.
import { useEffect, useState } from 'react';
import { useLanguage } from '../i18n';
import { openDialog } from '../lib/dialog';
import { modelsApi, type CapabilityRecord, type Model, type ProbeProfile } from './api';
import { capabilityLabelKey, errorText, sampleFitsProfile } from './logic';

const SAMPLE_EXTENSIONS: Record<string, string[]> = {
  vision: ['png', 'jpg', 'jpeg', 'gif', 'webp'],
  audio: ['wav', 'mp3', 'ogg', 'flac', 'm4a'],
};

export type Verdict = { kind: 'passed' | 'failed'; text: string };

export function useCapabilities(model: Model) {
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

  return { records, profiles, error, saving, probing, verdict, choose, probe };
}
