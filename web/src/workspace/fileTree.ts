// The file tree's state and the rows it shows: lazily loaded children, expanded folders, a render
// limit per folder and the filter. Pure, so the limits and the filter are tested on their own.
import type { DirEntry } from './api';
import { folderName } from '../state/recent';

export const RENDER_STEP = 300;

export type TreeStatus = 'loading' | 'ready' | 'failed';

export interface TreeState {
  root: string;
  status: TreeStatus;
  /** Loaded children per folder path; absent: not loaded yet. */
  children: Record<string, DirEntry[]>;
  /** Folders whose children are being loaded. */
  loading: Record<string, boolean>;
  expanded: Record<string, boolean>;
  limits: Record<string, number>;
}

export function initialTree(root: string): TreeState {
  return { root, status: 'loading', children: {}, loading: {}, expanded: { [root]: true }, limits: {} };
}

export type TreeRow =
  | { kind: 'entry'; path: string; name: string; isDir: boolean; depth: number; expanded: boolean; isRoot: boolean }
  | { kind: 'loading'; parent: string; depth: number }
  | { kind: 'more'; parent: string; depth: number; count: number };

/** Files whose name starts with "." stay hidden; such folders are shown. */
export function shownEntries(entries: DirEntry[]): DirEntry[] {
  return entries.filter((e) => e.is_dir || !e.name.startsWith('.'));
}

function matches(name: string, query: string): boolean {
  return name.toLowerCase().includes(query);
}

/** Whether any loaded descendant of the folder has a name containing the query. */
export function hasMatchingDescendant(tree: TreeState, folder: string, query: string, seen = new Set<string>()): boolean {
  if (seen.has(folder)) return false;
  seen.add(folder);
  const list = tree.children[folder];
  if (!list) return false;
  for (const entry of shownEntries(list)) {
    if (matches(entry.name, query)) return true;
    if (entry.is_dir && hasMatchingDescendant(tree, entry.path, query, seen)) return true;
  }
  return false;
}

/** The rows in display order for the trimmed, lower-cased filter text. */
export function visibleRows(tree: TreeState, filter: string): TreeRow[] {
  const query = filter.trim().toLowerCase();
  const rows: TreeRow[] = [];
  const isExpanded = (path: string) => !!tree.expanded[path] || (query !== '' && hasMatchingDescendant(tree, path, query));

  const walk = (folder: string, depth: number, underMatch: boolean, trail: Set<string>) => {
    const list = tree.children[folder];
    if (!list) {
      if (tree.loading[folder]) rows.push({ kind: 'loading', parent: folder, depth });
      return;
    }
    let candidates = shownEntries(list);
    if (query && !underMatch) {
      candidates = candidates.filter((e) => matches(e.name, query) || (e.is_dir && hasMatchingDescendant(tree, e.path, query)));
    }
    const limit = tree.limits[folder] ?? RENDER_STEP;
    for (const entry of candidates.slice(0, limit)) {
      const open = entry.is_dir && isExpanded(entry.path);
      rows.push({ kind: 'entry', path: entry.path, name: entry.name, isDir: entry.is_dir, depth, expanded: open, isRoot: false });
      // A folder reached again through a link loop is not walked twice.
      if (open && !trail.has(entry.path)) {
        trail.add(entry.path);
        walk(entry.path, depth + 1, underMatch || (query !== '' && matches(entry.name, query)), trail);
        trail.delete(entry.path);
      }
    }
    const remaining = candidates.length - limit;
    if (remaining > 0) rows.push({ kind: 'more', parent: folder, depth, count: Math.min(remaining, RENDER_STEP) });
  };

  const rootOpen = isExpanded(tree.root);
  rows.push({ kind: 'entry', path: tree.root, name: folderName(tree.root), isDir: true, depth: 0, expanded: rootOpen, isRoot: true });
  if (rootOpen) walk(tree.root, 1, false, new Set([tree.root]));
  return rows;
}

/** Left padding of a row: 12 px per depth plus 4 px. */
export function rowIndent(depth: number): number {
  return depth * 12 + 4;
}

export function raiseLimit(tree: TreeState, folder: string): TreeState {
  return { ...tree, limits: { ...tree.limits, [folder]: (tree.limits[folder] ?? RENDER_STEP) + RENDER_STEP } };
}

/**
 * The path relative to the workspace folder: both with "/" separators and no trailing slashes;
 * when the path starts with the folder (ignoring case) the rest without leading slashes, written
 * with backslashes when the given path has one, or "." when nothing remains; else unchanged.
 */
export function relativePath(path: string, workspace: string | null | undefined): string {
  if (!workspace) return path;
  const norm = (p: string) => p.replace(/\\/g, '/').replace(/\/+$/, '');
  const p = norm(path);
  const w = norm(workspace);
  if (!p.toLowerCase().startsWith(w.toLowerCase())) return path;
  const rest = p.slice(w.length);
  // "/work/app" is not inside "/work/ap".
  if (rest !== '' && !rest.startsWith('/') && w !== '') return path;
  const trimmed = rest.replace(/^\/+/, '');
  if (trimmed === '') return '.';
  return path.includes('\\') ? trimmed.replace(/\//g, '\\') : trimmed;
}

/**
 * The folder "show in file manager" opens: the parent of the path (trailing separators removed
 * first); a bare drive letter gets its separator back; a path without a separator as it is.
 */
export function revealTarget(path: string): string {
  const trimmed = path.replace(/[\\/]+$/, '');
  const cut = Math.max(trimmed.lastIndexOf('/'), trimmed.lastIndexOf('\\'));
  if (cut < 0) return path;
  const parent = trimmed.slice(0, cut);
  if (/^[A-Za-z]:$/.test(parent)) return parent + trimmed[cut];
  // The parent of "/name" is the file-system root.
  if (parent === '') return trimmed[cut];
  return parent;
}

export { languageOf } from '../lib/language';
