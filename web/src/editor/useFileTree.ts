// The file tree's data: the workspace folder's listing loaded folder by folder as they open, the
// filter and the per-folder render limits, a reload, and the row whose context menu is open.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { workspaceApi } from '../workspace/api';
import { initialTree, raiseLimit, visibleRows, type TreeRow, type TreeState } from '../workspace/fileTree';

export type EntryRow = Extract<TreeRow, { kind: 'entry' }>;

export interface MenuState {
  row: EntryRow;
  x: number;
  y: number;
}

export function useFileTree(root: string) {
  const [tree, setTree] = useState<TreeState>(() => initialTree(root));
  const [filter, setFilter] = useState('');
  const [reloads, setReloads] = useState(0);
  const [menu, setMenu] = useState<MenuState | null>(null);
  // Answers for an older root (or before a reload) are dropped.
  const generation = useRef(0);

  useEffect(() => {
    const mine = ++generation.current;
    setTree(initialTree(root));
    setMenu(null);
    workspaceApi.listDirectory(root).then(
      (entries) => {
        if (mine !== generation.current) return;
        setTree((tr) => ({ ...tr, status: 'ready', children: { ...tr.children, [root]: Array.isArray(entries) ? entries : [] } }));
      },
      () => mine === generation.current && setTree((tr) => ({ ...tr, status: 'failed' })),
    );
  }, [root, reloads]);

  const loadChildren = useCallback((path: string) => {
    const mine = generation.current;
    setTree((tr) => ({ ...tr, loading: { ...tr.loading, [path]: true } }));
    const done = (entries: unknown) => {
      if (mine !== generation.current) return;
      setTree((tr) => {
        const loading = { ...tr.loading };
        delete loading[path];
        // A failed load counts as an empty folder.
        return { ...tr, loading, children: { ...tr.children, [path]: Array.isArray(entries) ? entries : [] } };
      });
    };
    workspaceApi.listDirectory(path).then(done, () => done([]));
  }, []);

  const toggleFolder = (path: string) => {
    const opening = !tree.expanded[path];
    setTree((tr) => ({ ...tr, expanded: { ...tr.expanded, [path]: opening } }));
    if (opening && !tree.children[path] && !tree.loading[path]) loadChildren(path);
  };

  const rows = useMemo(() => (tree.status === 'ready' ? visibleRows(tree, filter) : []), [tree, filter]);

  return {
    status: tree.status,
    rows,
    filter,
    setFilter,
    reload: () => setReloads((n) => n + 1),
    toggleFolder,
    showMore: (parent: string) => setTree((tr) => raiseLimit(tr, parent)),
    menu,
    setMenu,
  };
}
