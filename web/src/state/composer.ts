// The composer's choices: attachments, thinking, the model, the collaboration pool and the
// permission mode (the last one from the user configuration until the user picks one).
import { KEYS, readEnum, readKey } from '../lib/storage';
import type { SliceContext } from './slice';

/** One attachment of the composer: a file, folder, symbol, selection, git diff or terminal excerpt. */
export interface ContextAttachment {
  id: string;
  type: 'file' | 'folder' | 'symbol' | 'selection' | 'gitdiff' | 'terminal';
  label: string;
  path?: string;
  lineRange?: [number, number];
}
export type ThinkingEffort = 'low' | 'medium' | 'high';
const PERMISSION_MODES = ['ask', 'auto_accept', 'plan', 'auto', 'bypass'] as const;
export type PermissionMode = (typeof PERMISSION_MODES)[number];

export interface ComposerSlice {
  permissionMode: PermissionMode;
  permissionModeChosen: boolean;
  contextAttachments: ContextAttachment[];
  thinkingEnabled: boolean;
  thinkingEffort: ThinkingEffort;
  selectedModelId: string | null;
  collaborationPoolId: string | null;
  /** Adds an attachment; one with the same id is replaced and moves to the end. */
  addContextAttachment(attachment: ContextAttachment): void;
  removeContextAttachment(id: string): void;
  clearContextAttachments(): void;
  setThinkingEnabled(value: boolean): void;
  setThinkingEffort(effort: ThinkingEffort): void;
  /** null clears the choice (the stored key is removed). */
  setSelectedModelId(id: string | null): void;
  setCollaborationPoolId(id: string | null): void;
  setPermissionMode(mode: PermissionMode): void;
  applyConfigDefaults(config: unknown): void;
}

export function composerSlice({ set, get, write, kv }: SliceContext): ComposerSlice {
  return {
    permissionMode: 'ask',
    permissionModeChosen: false,
    contextAttachments: [],
    thinkingEnabled: readKey(KEYS.thinkingEnabled, kv) === 'true',
    thinkingEffort: readEnum(readKey(KEYS.thinkingEffort, kv), ['low', 'medium', 'high'] as const, 'medium'),
    selectedModelId: readKey(KEYS.selectedModelId, kv),
    collaborationPoolId: readKey(KEYS.collaborationPoolId, kv),
    addContextAttachment(attachment) {
      set((s) => ({ contextAttachments: [...s.contextAttachments.filter((a) => a.id !== attachment.id), attachment] }));
    },
    removeContextAttachment(id) {
      set((s) => ({ contextAttachments: s.contextAttachments.filter((a) => a.id !== id) }));
    },
    clearContextAttachments() {
      set({ contextAttachments: [] });
    },
    setThinkingEnabled(value) {
      write(KEYS.thinkingEnabled, String(value));
      set({ thinkingEnabled: value });
    },
    setThinkingEffort(effort) {
      write(KEYS.thinkingEffort, effort);
      set({ thinkingEffort: effort });
    },
    setSelectedModelId(id) {
      write(KEYS.selectedModelId, id);
      set({ selectedModelId: id });
    },
    setCollaborationPoolId(id) {
      write(KEYS.collaborationPoolId, id ? id : null);
      set({ collaborationPoolId: id ? id : null });
    },
    setPermissionMode(mode) {
      set({ permissionMode: mode, permissionModeChosen: true });
    },
    applyConfigDefaults(config) {
      if (get().permissionModeChosen) return;
      const mode = (config as { defaults?: { permission_mode?: unknown } } | null)?.defaults?.permission_mode;
      if (typeof mode === 'string' && (PERMISSION_MODES as readonly string[]).includes(mode)) {
        set({ permissionMode: mode as PermissionMode });
      }
    },
  };
}
