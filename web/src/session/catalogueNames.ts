// Provider and model names by id, from the shared catalogue queries, for labels that carry ids.
import { useMemo } from 'react';
import { useModels, useProviders } from '../models/queries';
import type { CatalogueNames } from './timeline';

export function useCatalogueNames(): CatalogueNames {
  const providers = useProviders().data;
  const models = useModels().data;
  return useMemo(() => {
    const providerNames = new Map((providers ?? []).map((p) => [p.id, p.name] as const));
    const modelNames = new Map((models ?? []).map((m) => [m.id, m.display_name || m.model_key] as const));
    return {
      provider: (id: string) => providerNames.get(id) || undefined,
      model: (id: string) => modelNames.get(id) || undefined,
    };
  }, [providers, models]);
}
