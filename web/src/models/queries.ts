// The panel's queries; cache keys as the screens name them, so every screen shares one copy.
import { useQuery, type QueryClient } from '@tanstack/react-query';
import { modelsApi, type Model, type ModelHealth, type StoredTestRun } from './api';

export function useProviders(enabled = true) {
  return useQuery({ queryKey: ['providers'], queryFn: modelsApi.listProviders, enabled });
}

export function useModels(enabled = true) {
  return useQuery({ queryKey: ['models', 'catalog'], queryFn: () => modelsApi.listModels(), enabled });
}

export function useBrands() {
  return useQuery({ queryKey: ['provider-brands'], queryFn: modelsApi.listBrands, staleTime: 300000, retry: false });
}

export function useDefaultModel() {
  return useQuery({ queryKey: ['default-model'], queryFn: modelsApi.getDefaultModel });
}

export interface HealthEntry {
  health: ModelHealth | null;
  failed: boolean;
}

/**
 * One reading per model under `name`, asked in parallel; each model's answer, or its failure, is
 * kept under its id, so a failing call touches only its own card.
 */
function usePerModel<T, R>(name: string, models: readonly Model[], ask: (id: string) => Promise<T>, read: (settled: PromiseSettledResult<T>) => R) {
  const ids = models.map((m) => m.id);
  return useQuery({
    queryKey: [name, ids.join(',')],
    enabled: ids.length > 0,
    staleTime: 15000,
    queryFn: async () => {
      const settled = await Promise.allSettled(ids.map((id) => ask(id)));
      const out: Record<string, R> = {};
      settled.forEach((s, i) => {
        out[ids[i]] = read(s);
      });
      return out;
    },
  });
}

/** One health call per model; a failing call marks its card. */
export function useModelHealth(models: readonly Model[]) {
  return usePerModel('model-health', models, modelsApi.getModelHealth, (s): HealthEntry =>
    s.status === 'fulfilled' ? { health: s.value ?? null, failed: false } : { health: null, failed: true },
  );
}

/**
 * The newest stored test run of each model, so a card shows the last result after the page was
 * left and opened again. A failing call leaves its card without a stored result.
 */
export function useLatestTests(models: readonly Model[]) {
  return usePerModel('model-tests', models, modelsApi.latestTest, (s): StoredTestRun | null => (s.status === 'fulfilled' ? s.value : null));
}

/**
 * After a test: the stored results and the health of the cards reload. A card's first reading may
 * still be on its way, asked before the test stored its run; an invalidation joins such a fetch
 * instead of asking again, so it is dropped first and asked anew.
 */
export async function invalidateTestReadings(client: QueryClient): Promise<unknown> {
  await Promise.all([
    client.cancelQueries({ queryKey: ['model-tests'] }),
    client.cancelQueries({ queryKey: ['model-health'] }),
  ]);
  return Promise.all([
    client.invalidateQueries({ queryKey: ['model-tests'] }),
    client.invalidateQueries({ queryKey: ['model-health'] }),
  ]);
}

/** After any change from the panel: providers, all models, the default model and health reload. */
export function invalidateCatalogue(client: QueryClient): Promise<unknown> {
  return Promise.all([
    client.invalidateQueries({ queryKey: ['providers'] }),
    client.invalidateQueries({ queryKey: ['models'] }),
    client.invalidateQueries({ queryKey: ['default-model'] }),
    invalidateTestReadings(client),
  ]);
}
