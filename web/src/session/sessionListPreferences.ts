// The session list's own preferences, kept in local storage: grouping, sort order, and which
// parts are collapsed.
import { useMemo, useState } from 'react';
import { readKey, writeKey } from '../lib/storage';
import type { Grouping, SortOrder } from './sessionGroups';

const K = {
  grouping: 'sidebar.grouping',
  sort: 'sidebar.sort',
  recentCollapsed: 'sidebar.recent.collapsed',
  archivedCollapsed: 'sidebar.archived.collapsed',
  unassignedCollapsed: 'sidebar.unassigned.collapsed',
  collapsedProjects: 'sidebar.collapsedProjects',
} as const;

function readCollapsedProjects(): string[] {
  try {
    const v = JSON.parse(readKey(K.collapsedProjects) ?? '[]') as unknown;
    return Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : [];
  } catch {
    return [];
  }
}

export function useListPreferences() {
  const [grouping, setGrouping] = useState<Grouping>(() => (readKey(K.grouping) === 'list' ? 'list' : 'project'));
  const [sort, setSort] = useState<SortOrder>(() => {
    const v = readKey(K.sort);
    return v === 'recent' || v === 'manual' ? v : 'priority';
  });
  const [listCollapsed, setListCollapsed] = useState(() => readKey(K.recentCollapsed) === 'true');
  const [archivedCollapsed, setArchivedCollapsed] = useState(() => readKey(K.archivedCollapsed) !== 'false');
  const [unassignedCollapsed, setUnassignedCollapsed] = useState(() => readKey(K.unassignedCollapsed) !== 'false');
  const [collapsedProjects, setCollapsedProjects] = useState<string[]>(readCollapsedProjects);

  const setters = useMemo(
    () => ({
      setGrouping(g: Grouping) {
        writeKey(K.grouping, g);
        setGrouping(g);
      },
      setSort(o: SortOrder) {
        writeKey(K.sort, o);
        setSort(o);
      },
      setListCollapsed(value: boolean) {
        writeKey(K.recentCollapsed, String(value));
        setListCollapsed(value);
      },
      setArchivedCollapsed(value: boolean) {
        writeKey(K.archivedCollapsed, String(value));
        setArchivedCollapsed(value);
      },
      setUnassignedCollapsed(value: boolean) {
        writeKey(K.unassignedCollapsed, String(value));
        setUnassignedCollapsed(value);
      },
      toggleProject(key: string) {
        setCollapsedProjects((prev) => {
          const next = prev.includes(key) ? prev.filter((k) => k !== key) : [...prev, key];
          writeKey(K.collapsedProjects, JSON.stringify(next));
          return next;
        });
      },
      /** Collapses these projects (besides those collapsed already) and the standalone group. */
      collapseAll(groupKeys: string[]) {
        setCollapsedProjects((prev) => {
          const keys = Array.from(new Set([...prev, ...groupKeys]));
          writeKey(K.collapsedProjects, JSON.stringify(keys));
          return keys;
        });
        writeKey(K.unassignedCollapsed, 'true');
        setUnassignedCollapsed(true);
      },
    }),
    [],
  );

  return { grouping, sort, listCollapsed, archivedCollapsed, unassignedCollapsed, collapsedProjects, ...setters };
}
