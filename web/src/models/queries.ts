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

/** One health call per model, in parallel; a failing call marks only its own card. */
export function useModelHealth(models: readonly Model[]) {
  const ids = models.map((m) => m.id);
  return useQuery({
    queryKey: ['model-health', ids.join(',')],
    enabled: ids.length > 0,
    staleTime: 15000,
    queryFn: async () => {
      const settled = await Promise.allSettled(ids.map((id) => modelsApi.getModelHealth(id)));
      const out: Record<string, HealthEntry> = {};
      settled.forEach((s, i) => {
        out[ids[i]] = s.status === 'fulfilled' ? { health: s.value ?? null, failed: false } : { health: null, failed: true };
      });
      return out;
    },
  });
}

/**
 * The newest stored test run of each model, so a card shows the last result after the page was
 * left and opened again. A failing call leaves its card without a stored result.
 */
export function useLatestTests(models: readonly Model[]) {
  const ids = models.map((m) => m.id);
  return useQuery({
    queryKey: ['model-tests', ids.join(',')],
    enabled: ids.length > 0,
    staleTime: 15000,
    queryFn: async () => {
      const settled = await Promise.allSettled(ids.map((id) => modelsApi.latestTest(id)));
      const out: Record<string, StoredTestRun | null> = {};
      settled.forEach((s, i) => {
        out[ids[i]] = s.status === 'fulfilled' ? s.value : null;
      });
      return out;
    },
  });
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
