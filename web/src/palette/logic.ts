// The command palette's entries: ten fixed commands, then the sessions and the agents, and the
// filter that finds them by typing.
import type { PageId } from '../state/store';

export interface PaletteEntry {
  id: string;
  label: string;
  description: string;
  category: string;
  /** What the filter reads; the label and the description when absent. */
  searchText?: string;
  run(): void;
}

/** The fixed commands in their order: id, label key (or the label itself), page to open. */
export const FIXED_COMMANDS: ReadonlyArray<{ id: string; labelKey: string; page: PageId | null }> = [
  { id: 'cmd-new-session', labelKey: 'newSession', page: 'session' },
  { id: 'cmd-models', labelKey: 'openModelLibrary', page: 'models' },
  { id: 'cmd-skills', labelKey: 'skills', page: 'skills' },
  { id: 'cmd-integrations', labelKey: 'integrations', page: 'integrations' },
  { id: 'cmd-settings', labelKey: 'settings', page: 'settings' },
  { id: 'cmd-editor', labelKey: 'editor', page: 'editor' },
  { id: 'cmd-git', labelKey: 'gitStatus', page: 'git' },
  { id: 'cmd-mcp', labelKey: 'MCP', page: 'mcp' },
  { id: 'cmd-search', labelKey: 'searchFiles', page: 'search' },
  { id: 'cmd-compact', labelKey: 'compactContextAction', page: null },
];

/** The entries whose search text holds the trimmed query, both lower-cased; all for no query. */
export function filterEntries<T extends Pick<PaletteEntry, 'label' | 'description' | 'searchText'>>(entries: readonly T[], query: string): T[] {
  const needle = query.trim().toLowerCase();
  if (!needle) return [...entries];
  return entries.filter((e) => (e.searchText ?? `${e.label} ${e.description}`).toLowerCase().includes(needle));
}

/** The selection after an arrow key: kept within the list; an empty list keeps none (-1). */
export function moveSelection(index: number, count: number, step: 1 | -1): number {
  if (count === 0) return -1;
  return Math.min(count - 1, Math.max(0, index + step));
}
