// The page a user was sent to the models page from to add a provider (the welcome page's banner,
// a send without any model): the first model saved takes them back there, to the chat they were
// about to start.
import { getUiStore, type PageId } from '../state/store';

let pending: PageId | null = null;

export function openModelsFrom(page: PageId): void {
  const s = getUiStore().getState();
  pending = page;
  s.setPage('models');
}

/** After a save: back to the waiting page, once; nothing when the models page was opened directly. */
export function returnAfterSave(): void {
  const back = pending;
  pending = null;
  const s = getUiStore().getState();
  if (back && s.currentPage === 'models') s.setPage(back);
}

/** Leaving the models page any other way forgets the way back. */
export function forgetReturn(): void {
  pending = null;
}
