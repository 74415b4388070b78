// The interface's own small settings in the web view's storage. Every reader tolerates absent
// keys, unknown values and storage errors (private mode, quota) by using its default.

export interface KeyValueStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

function localStore(): KeyValueStore | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

function sessionStore(): KeyValueStore | null {
  try {
    return globalThis.sessionStorage ?? null;
  } catch {
    return null;
  }
}

export const KEYS = {
  locale: 'kestrune.locale',
  theme: 'kestrune.theme',
  accent: 'kestrune.accent',
  workspacePath: 'kestrune.workspacePath',
  agentMode: 'kestrune.agentMode',
  thinkingEnabled: 'kestrune.thinkingEnabled',
  thinkingEffort: 'kestrune.thinkingEffort',
  selectedModelId: 'kestrune.selectedModelId',
  sessionModels: 'kestrune.sessionModels',
  activeSessionId: 'kestrune.activeSessionId',
  collaborationPoolId: 'kestrune.collaborationPoolId',
  closeBehavior: 'kestrune.close-behavior.v1',
  gateAccount: 'kestrune.gate.account',
  gateRemember: 'kestrune.gate.remember',
  migration: 'kestrune.storage.migration.v1',
  sidebarCollapsed: 'sidebar.collapsed',
  sidebarWidth: 'sidebar.width',
  inspectorTab: 'inspector.activeTab',
  inspectorCollapsed: 'inspector.collapsed',
  inspectorMaximized: 'inspector.maximized',
  inspectorWidth: 'inspector.width',
  bottomCollapsed: 'bottom.dock.collapsed',
  bottomHeight: 'bottom.dock.height',
  gateUnlocked: 'kestrune.gateUnlocked',
  lastDbBackup: 'kestrune.last-db-backup-ms',
  sessionDrafts: 'kestrune.session.drafts',
} as const;

// Keys of the product's former name, copied once (old key, new key), in this order.
export const LEGACY_COPY: ReadonlyArray<readonly [string, string]> = [
  ['zuv.gate.remember', 'kestrune.gate.remember'],
  ['zuv.gate.account', 'kestrune.gate.account'],
  ['zuv.workspacePath', 'kestrune.workspacePath'],
  ['zuv.theme', 'kestrune.theme'],
  ['zuv.agentMode', 'kestrune.agentMode'],
  ['zuv.thinkingEnabled', 'kestrune.thinkingEnabled'],
  ['zuv.thinkingEffort', 'kestrune.thinkingEffort'],
  ['zuv.selectedModelId', 'kestrune.selectedModelId'],
  ['zuv.local.defaultModel', 'kestrune.local.defaultModel'],
  ['zuv.models.catalogFilter', 'kestrune.models.catalogFilter'],
  ['zuv.accent', 'kestrune.accent'],
  ['zuv.locale', 'kestrune.locale'],
  ['zuv.close-behavior.v1', 'kestrune.close-behavior.v1'],
];

/** The one-time copy of the former keys; runs before any other key is read. */
export function migrateLegacyKeys(store: KeyValueStore | null = localStore()): void {
  if (!store) return;
  try {
    if (store.getItem(KEYS.migration) === 'complete') return;
    for (const [oldKey, newKey] of LEGACY_COPY) {
      if (store.getItem(newKey) !== null) continue;
      const value = store.getItem(oldKey);
      if (value !== null) store.setItem(newKey, value);
    }
    store.setItem(KEYS.migration, 'complete');
  } catch {
    // The marker stays unwritten, so the copy runs again at the next load.
  }
}

export function readKey(key: string, store: KeyValueStore | null = localStore()): string | null {
  try {
    return store ? store.getItem(key) : null;
  } catch {
    return null;
  }
}

export function writeKey(key: string, value: string | null, store: KeyValueStore | null = localStore()): void {
  try {
    if (!store) return;
    if (value === null) store.removeItem(key);
    else store.setItem(key, value);
  } catch {
    // failed writes are ignored
  }
}

export function readSessionKey(key: string): string | null {
  return readKey(key, sessionStore());
}

export function writeSessionKey(key: string, value: string | null): void {
  writeKey(key, value, sessionStore());
}

export function readEnum<T extends string>(raw: string | null, values: readonly T[], fallback: T): T {
  return raw !== null && (values as readonly string[]).includes(raw) ? (raw as T) : fallback;
}

/** A stored number: unparsable or zero takes the default; the clamp applies after parsing. */
export function readClamped(raw: string | null, fallback: number, min: number, max: number): number {
  const n = raw === null || raw.trim() === '' ? NaN : Number(raw);
  const value = Number.isFinite(n) && n !== 0 ? n : fallback;
  return Math.min(max, Math.max(min, value));
}

export const SIDEBAR_WIDTH = { fallback: 272, min: 236, max: 420 };
export const INSPECTOR_WIDTH = { fallback: 440, min: 340, max: 860 };

export function dockHeightLimits(windowHeight: number): { fallback: number; min: number; max: number } {
  return { fallback: Math.round(windowHeight * 0.3), min: 120, max: Math.max(120, Math.round(windowHeight * 0.5)) };
}

export type CloseChoice = 'minimize_to_tray' | 'quit';

/** The local close choice; the older "tray" is rewritten, any other value removed. */
export function readCloseChoice(store: KeyValueStore | null = localStore()): CloseChoice | null {
  const raw = readKey(KEYS.closeBehavior, store);
  if (raw === 'minimize_to_tray' || raw === 'quit') return raw;
  if (raw === 'tray') {
    writeKey(KEYS.closeBehavior, 'minimize_to_tray', store);
    return 'minimize_to_tray';
  }
  if (raw !== null) writeKey(KEYS.closeBehavior, null, store);
  return null;
}
