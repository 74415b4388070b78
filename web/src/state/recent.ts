// Recent workspace folders and the picker's two sections. Pure functions over a key-value store,
// so the store's `setWorkspacePath` and the screens share one implementation.
import { readKey, writeKey, type KeyValueStore } from '../lib/storage';

export const RECENT_FOLDERS_KEY = 'kestrune.recentFolders';
export const RECENT_LIMIT = 8;

export interface RecentFolder {
  path: string;
  last_used_ms: number;
}

import type { WorkspaceRecord } from '../bridge/records';

export type { WorkspaceRecord } from '../bridge/records';

/** Two folders are the same when their keys are equal: trailing separators dropped, lower case. */
export function folderKey(path: string): string {
  return path.replace(/[\\/]+$/, '').toLowerCase();
}

export function sameFolder(a: string | null | undefined, b: string | null | undefined): boolean {
  return a != null && b != null && folderKey(a) === folderKey(b);
}

/** The last path segment (either separator); the path itself when it has none. */
export { lastPathSegment as folderName } from '../lib/path';

/** The stored list: unreadable JSON reads as empty; entries without a non-blank path are dropped. */
export function readRecentFolders(store?: KeyValueStore | null): RecentFolder[] {
  const raw = readKey(RECENT_FOLDERS_KEY, store);
  if (!raw) return [];
  let parsed: unknown;
  try {
    parsed = JSON.parse(raw);
  } catch {
    return [];
  }
  if (!Array.isArray(parsed)) return [];
  const out: RecentFolder[] = [];
  for (const entry of parsed) {
    const path = (entry as { path?: unknown } | null)?.path;
    if (typeof path !== 'string' || path.trim() === '') continue;
    const used = Number((entry as { last_used_ms?: unknown }).last_used_ms);
    out.push({ path, last_used_ms: Number.isFinite(used) ? used : 0 });
  }
  return out;
}

/** The list with `path` put first: older entries of the same folder dropped, the first 8 kept. */
export function mergeRecentFolder(list: RecentFolder[], path: string, nowMs: number): RecentFolder[] {
  const trimmed = path.trim();
  if (!trimmed) return list;
  const key = folderKey(trimmed);
  return [{ path: trimmed, last_used_ms: nowMs }, ...list.filter((e) => folderKey(e.path) !== key)].slice(0, RECENT_LIMIT);
}

/** Records a folder as just used; blank paths are ignored, storage errors too. */
export function recordRecentFolder(path: string, store?: KeyValueStore | null, nowMs: number = Date.now()): void {
  if (!path || path.trim() === '') return;
  const next = mergeRecentFolder(readRecentFolders(store), path, nowMs);
  writeKey(RECENT_FOLDERS_KEY, JSON.stringify(next), store);
}

export interface PickerRow {
  path: string;
  lastUsedMs: number;
}

export interface PickerSections {
  recent: PickerRow[];
  projects: WorkspaceRecord[];
}

/**
 * Recent folders and registered workspaces merged (recent first, later duplicates dropped),
 * ordered newest first: the first 8 are "recent"; every workspace not among them is a "project",
 * in the order the list gave them.
 */
export function pickerSections(recent: RecentFolder[], workspaces: WorkspaceRecord[]): PickerSections {
  const seen = new Set<string>();
  const merged: PickerRow[] = [];
  const add = (path: string, used: number) => {
    const key = folderKey(path);
    if (!path.trim() || seen.has(key)) return;
    seen.add(key);
    merged.push({ path, lastUsedMs: used });
  };
  for (const r of recent) add(r.path, r.last_used_ms);
  for (const w of workspaces) add(w.root_path, Number(w.last_used_at_ms ?? 0) || 0);
  // Array.prototype.sort is stable, so equal times keep the merge order.
  merged.sort((a, b) => b.lastUsedMs - a.lastUsedMs);
  const first = merged.slice(0, RECENT_LIMIT);
  const firstKeys = new Set(first.map((r) => folderKey(r.path)));
  return { recent: first, projects: workspaces.filter((w) => !firstKeys.has(folderKey(w.root_path))) };
}

/** "Add project" is offered for a current folder that is not yet a registered workspace. */
export function canAddProject(current: string | null | undefined, workspaces: WorkspaceRecord[]): boolean {
  if (!current || !current.trim()) return false;
  return !workspaces.some((w) => sameFolder(w.root_path, current));
}
