// What lies over the screens: toasts, the help dialogs, the command palette, and how much of a
// transcript the session view shows.
import type { SliceContext } from './slice';

export type TranscriptView = 'normal' | 'verbose' | 'summary';
export type HelpDialog = 'shortcuts' | 'checkUpdates' | 'about';

export interface Toast {
  id: string;
  type: string;
  message: string;
}

export const TOAST_LIFETIME_MS = 8000;

function newId(): string {
  return globalThis.crypto?.randomUUID?.() ?? Math.random().toString(36).slice(2);
}

export interface NoticesSlice {
  toasts: Toast[];
  transcriptView: TranscriptView;
  helpDialog: HelpDialog | null;
  commandPaletteOpen: boolean;
  setTranscriptView(view: TranscriptView): void;
  /** normal → verbose → summary → normal. */
  cycleTranscriptView(): void;
  setHelpDialog(dialog: HelpDialog | null): void;
  setCommandPaletteOpen(open: boolean): void;
  notify(type: string, message: string): void;
  dismissToast(id: string): void;
}

export function noticesSlice({ set, get }: SliceContext): NoticesSlice {
  return {
    toasts: [],
    transcriptView: 'normal',
    helpDialog: null,
    commandPaletteOpen: false,
    setTranscriptView(view) {
      set({ transcriptView: view });
    },
    cycleTranscriptView() {
      const order: TranscriptView[] = ['normal', 'verbose', 'summary'];
      set((s) => ({ transcriptView: order[(order.indexOf(s.transcriptView) + 1) % order.length] }));
    },
    setHelpDialog(dialog) {
      set({ helpDialog: dialog });
    },
    setCommandPaletteOpen(open) {
      set({ commandPaletteOpen: open });
    },
    notify(type, message) {
      // At most two toasts on screen: the oldest goes first.
      const id = newId();
      set((s) => ({ toasts: [...s.toasts, { id, type, message }].slice(-2) }));
      setTimeout(() => get().dismissToast(id), TOAST_LIFETIME_MS);
    },
    dismissToast(id) {
      set((s) => ({ toasts: s.toasts.filter((t) => t.id !== id) }));
    },
  };
}
