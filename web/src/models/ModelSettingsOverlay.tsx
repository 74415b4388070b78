// A model's settings dialog over whatever page is shown, opened from a failed answer's "Provider
// settings": the user fixes the key or the address and is back in the chat when it closes.
import { useEffect, useSyncExternalStore } from 'react';
import { useQueryClient } from '@tanstack/react-query';
import { getUiStore } from '../state/store';
import { ModelDialog } from './ModelDialog';
import { closeModelSettings, modelSettingsAsked, onModelSettingsAsked } from './openSettings';
import { invalidateCatalogue, useBrands, useModels, useProviders } from './queries';
import './models.css';

export function ModelSettingsOverlay() {
  const modelId = useSyncExternalStore(onModelSettingsAsked, modelSettingsAsked);
  return modelId ? <AskedModel modelId={modelId} /> : null;
}

function AskedModel({ modelId }: { modelId: string }) {
  const client = useQueryClient();
  const models = useModels();
  const providers = useProviders();
  const brands = useBrands();
  const model = models.data?.find((m) => m.id === modelId);
  const provider = model && providers.data?.find((p) => p.id === model.provider_id);
  const settled = (models.isSuccess || models.isError) && (providers.isSuccess || providers.isError);
  // A model that is gone (or lists that cannot be read): the models page, where it can be set up again.
  const missing = settled && !(model && provider);
  useEffect(() => {
    if (!missing) return;
    closeModelSettings();
    getUiStore().getState().setPage('models');
  }, [missing]);
  if (!model || !provider) return null;
  return (
    <ModelDialog
      key={modelId}
      target={{ mode: 'edit', model, provider }}
      brands={brands.data ?? []}
      models={models.data ?? []}
      onSaved={() => void invalidateCatalogue(client)}
      onDone={closeModelSettings}
      onClose={closeModelSettings}
    />
  );
}
