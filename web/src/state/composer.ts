// The composer's choices: attachments, thinking, the model, the collaboration pool and the
// permission mode (the last one from the user configuration until the user picks one).
import { lastPathSegment } from '../lib/path';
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

/** A file as a context attachment, named by its last path segment unless told otherwise. */
export function fileAttachment(path: string, label = lastPathSegment(path)): ContextAttachment {
  return { id: `file:${path}`, type: 'file', label, path };
}

export function folderAttachment(path: string, label = lastPathSegment(path)): ContextAttachment {
  return { id: `folder:${path}`, type: 'folder', label, path };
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
  /** The model each session was last sent with or set to (session id → model id or "__auto__"). */
  sessionModels: Record<string, string>;
  collaborationPoolId: string | null;
  /** Adds an attachment; one with the same id is replaced and moves to the end. */
  addContextAttachment(attachment: ContextAttachment): void;
  removeContextAttachment(id: string): void;
  clearContextAttachments(): void;
  setThinkingEnabled(value: boolean): void;
  setThinkingEffort(effort: ThinkingEffort): void;
  /** null clears the choice (the stored key is removed). */
  setSelectedModelId(id: string | null): void;
  /** Remembers the session's model; it also becomes the choice for new chats. */
  setSessionModel(sessionId: string, id: string | null): void;
  setCollaborationPoolId(id: string | null): void;
  setPermissionMode(mode: PermissionMode): void;
  applyConfigDefaults(config: unknown): void;
}

// The most recently chosen ones are kept; an older session falls back to the general choice.
const SESSION_MODELS_KEPT = 200;

/** The stored map of session models; anything that is not an object of texts reads as empty. */
export function readSessionModels(raw: string | null): Record<string, string> {
  if (!raw) return {};
  try {
    const value: unknown = JSON.parse(raw);
    if (!value || typeof value !== 'object' || Array.isArray(value)) return {};
    return Object.fromEntries(Object.entries(value).filter((e): e is [string, string] => typeof e[1] === 'string' && e[1] !== ''));
  } catch {
    return {};
  }
}

/** The model a session's composer shows and sends with: its own, else the general choice. */
export function sessionModelOf(s: Pick<ComposerSlice, 'sessionModels' | 'selectedModelId'>, sessionId: string): string | null {
  return s.sessionModels[sessionId] ?? s.selectedModelId;
}

export function composerSlice({ set, get, write, kv }: SliceContext): ComposerSlice {
  return {
    permissionMode: 'ask',
    permissionModeChosen: false,
    contextAttachments: [],
    thinkingEnabled: readKey(KEYS.thinkingEnabled, kv) === 'true',
    thinkingEffort: readEnum(readKey(KEYS.thinkingEffort, kv), ['low', 'medium', 'high'] as const, 'medium'),
    selectedModelId: readKey(KEYS.selectedModelId, kv),
    sessionModels: readSessionModels(readKey(KEYS.sessionModels, kv)),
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
    setSessionModel(sessionId, id) {
      const next = { ...get().sessionModels };
      delete next[sessionId];
      if (id) next[sessionId] = id;
      const kept = Object.fromEntries(Object.entries(next).slice(-SESSION_MODELS_KEPT));
      write(KEYS.sessionModels, JSON.stringify(kept));
      write(KEYS.selectedModelId, id);
      set({ sessionModels: kept, selectedModelId: id });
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
