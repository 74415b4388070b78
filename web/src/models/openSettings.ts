// The way from a failure to its fix: a failed answer whose provider refused the key or could not
// be reached opens that model's settings dialog over the page the user is on (the chat), so that
// closing it leaves them there. Without a model to name, the models page is where providers are.
import { getUiStore } from '../state/store';
import { forgetReturn } from './returnPage';

let asked: string | null = null;
const listeners = new Set<() => void>();

const changed = () => {
  for (const l of listeners) l();
};

/** Opens the settings of `modelId` where the user is; with none, the models page. */
export function openModelSettings(modelId: string | null | undefined): void {
  if (!modelId) {
    forgetReturn();
    getUiStore().getState().setPage('models');
    return;
  }
  asked = modelId;
  changed();
}

/** The model whose settings are open over the page, if any. */
export function modelSettingsAsked(): string | null {
  return asked;
}

export function closeModelSettings(): void {
  if (asked === null) return;
  asked = null;
  changed();
}

export function onModelSettingsAsked(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}
