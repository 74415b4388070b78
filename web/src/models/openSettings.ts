// The way from a failure to its fix: a failed answer whose provider refused the key or could not
// be reached opens the models page with that model's settings dialog, where the key and the
// address are. The page may be shown already (it stays mounted) or not yet.
import { getUiStore } from '../state/store';
import { forgetReturn } from './returnPage';

let waiting: string | null = null;
const listeners = new Set<() => void>();

/** Opens the models page, with the settings of `modelId` when one is named. */
export function openModelSettings(modelId: string | null | undefined): void {
  forgetReturn();
  waiting = modelId ?? null;
  getUiStore().getState().setPage('models');
  for (const l of listeners) l();
}

/** The model whose settings were asked for and not opened yet; taken once. */
export function takeModelToEdit(): string | null {
  const id = waiting;
  waiting = null;
  return id;
}

/** Peeks without taking: a panel whose lists are still loading waits for them. */
export function modelToEdit(): string | null {
  return waiting;
}

export function onModelSettingsAsked(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}
