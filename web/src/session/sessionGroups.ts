// The session list's derived lists: search, mode, order and grouping by workspace folder.
import type { SessionRecord, WorkspaceRecord } from './queries';

export type Grouping = 'project' | 'list';
export type SortOrder = 'priority' | 'recent' | 'manual';

export interface SessionGroup {
  key: string;
  kind: 'recent' | 'workspace';
  name: string;
  rootPath: string | null;
  items: SessionRecord[];
}

export interface DerivedLists {
  groups: SessionGroup[];
  visibleGroups: SessionGroup[];
  standalone: SessionRecord[];
  archived: SessionRecord[];
  active: SessionRecord[];
}

export interface DeriveInput {
  sessions: SessionRecord[];
  workspaces: WorkspaceRecord[];
  search: string;
  sort: SortOrder;
  grouping: Grouping;
  agentMode: string;
  /** "Recent", "Workspace" in the current language. */
  texts: { recent: string; workspace: string };
}

export function matchesSearch(s: SessionRecord, search: string): boolean {
  if (search === '') return true;
  const q = search.toLowerCase();
  return (s.title ?? '').toLowerCase().includes(q) || (s.preview ?? '').toLowerCase().includes(q);
}

export function sortSessions(list: SessionRecord[], sort: SortOrder): SessionRecord[] {
  if (sort === 'manual') return list;
  const recency = (s: SessionRecord) => s.recency_at_ms ?? 0;
  return [...list].sort((a, b) => {
    if (sort === 'priority' && !!a.is_pinned !== !!b.is_pinned) return a.is_pinned ? -1 : 1;
    return recency(b) - recency(a);
  });
}

function lastSegment(path: string | null | undefined): string {
  if (!path) return '';
  const parts = path.split(/[\\/]/).filter(Boolean);
  return parts.length ? parts[parts.length - 1] : '';
}

export function deriveLists(input: DeriveInput): DerivedLists {
  const { sessions, workspaces, search, sort, grouping, agentMode, texts } = input;
  const ofMode = sessions.filter((s) => (s.mode ?? 'daily') === agentMode && matchesSearch(s, search));
  const active = sortSessions(
    ofMode.filter((s) => !s.is_archived),
    sort,
  );
  const archived = ofMode.filter((s) => !!s.is_archived);
  let groups: SessionGroup[] = [];
  let standalone: SessionRecord[] = [];
  if (grouping === 'list') {
    if (active.length) groups = [{ key: 'recent', kind: 'recent', name: texts.recent, rootPath: null, items: active }];
  } else {
    standalone = active.filter((s) => !s.workspace_id);
    const byWorkspace = new Map<string, SessionRecord[]>();
    for (const s of active) {
      if (!s.workspace_id) continue;
      const list = byWorkspace.get(s.workspace_id) ?? [];
      list.push(s);
      byWorkspace.set(s.workspace_id, list);
    }
    const known = new Set<string>();
    const ordered = [...workspaces].sort((a, b) => (b.last_used_at_ms ?? 0) - (a.last_used_at_ms ?? 0));
    for (const w of ordered) {
      known.add(w.id);
      groups.push({
        key: w.id,
        kind: 'workspace',
        name: w.name || lastSegment(w.root_path) || `${texts.workspace} ${w.id.slice(0, 8)}`,
        rootPath: w.root_path ?? null,
        items: byWorkspace.get(w.id) ?? [],
      });
    }
    // Workspaces the sessions name but the workspace list lacks, in order of first appearance.
    for (const s of active) {
      const id = s.workspace_id;
      if (!id || known.has(id)) continue;
      known.add(id);
      const members = byWorkspace.get(id) ?? [];
      const name = members.find((m) => m.workspace_name)?.workspace_name;
      const root = members.find((m) => m.workspace_root_path)?.workspace_root_path ?? null;
      groups.push({
        key: id,
        kind: 'workspace',
        name: name || lastSegment(root) || `${texts.workspace} ${id.slice(0, 8)}`,
        rootPath: root,
        items: members,
      });
    }
  }
  const visibleGroups = search !== '' ? groups.filter((g) => g.items.length > 0) : groups;
  return { groups, visibleGroups, standalone, archived, active };
}
