// A local model's detail dialog as data: the launch parameters being edited (from the stored ones
// once they arrive), a fresh memory estimate for every change, the last log entries of an installed
// model, and saving the parameters with the notice that follows.
import { useEffect, useState } from 'react';
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { useLanguage } from '../../i18n';
import { errorSentence } from '../../i18n/errors';
import { localApi } from './api';
import { reloadLocal } from './data';
import { initialParameters, type CatalogEntry, type LaunchParameters } from './logic';

const LOG_LINES = 4;

export type LocalDetailState = ReturnType<typeof useLocalDetail>;

export function useLocalDetail(entry: CatalogEntry, installed: boolean) {
  const { t } = useLanguage();
  const [form, setForm] = useState<LaunchParameters>(() => initialParameters(entry));
  const [notice, setNotice] = useState<{ ok: boolean; text: string } | null>(null);
  const client = useQueryClient();
  const stored = useQuery({
    queryKey: ['local-model-parameters', entry.id],
    queryFn: () => localApi.parameters(entry.id),
    staleTime: 0,
  });
  const estimate = useQuery({
    queryKey: ['local-model-estimate', entry.id, form],
    queryFn: () => localApi.estimate(entry.id, form),
    retry: false,
  });
  const logs = useQuery({
    queryKey: ['local-model-logs', entry.id],
    queryFn: () => localApi.logs(entry.id),
    enabled: installed,
    retry: false,
  });

  useEffect(() => {
    if (stored.data) setForm({ ...initialParameters(entry), ...stored.data });
  }, [stored.data, entry]);

  const patch = (p: Partial<LaunchParameters>) => {
    setNotice(null);
    setForm((f) => ({ ...f, ...p }));
  };

  const save = async () => {
    try {
      await localApi.setParameters(entry.id, form);
      setNotice({ ok: true, text: t('parametersSaved') });
      // The card shows the stored quantization and context, which come with the installed list.
      void reloadLocal(client, 'local-model-installed');
    } catch (e) {
      setNotice({ ok: false, text: errorSentence(e) || t('failed') });
    }
  };

  return { form, patch, save, notice, estimate: estimate.data, recentLogs: (logs.data ?? []).slice(-LOG_LINES) };
}
