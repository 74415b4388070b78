import { describe, expect, it, vi } from 'vitest';
import type { DirEntry } from '../src/workspace/api';
import {
  RECENT_FOLDERS_KEY,
  canAddProject,
  folderKey,
  folderName,
  mergeRecentFolder,
  pickerSections,
  readRecentFolders,
  recordRecentFolder,
  type WorkspaceRecord,
} from '../src/state/recent';
import {
  initialTree,
  languageOf,
  raiseLimit,
  relativePath,
  revealTarget,
  rowIndent,
  visibleRows,
  type TreeState,
} from '../src/workspace/fileTree';
import { createUiStore, loadLayout } from '../src/state/store';
import { memoryStore } from './support/memoryStore';
import { sampleRecord } from './support/records';

describe('folder comparison key', () => {
  it.each([
    ['/home/a/Proj', '/home/a/proj'],
    ['/home/a/proj/', '/home/a/proj'],
    ['/home/a/proj//', '/home/a/proj'],
    ['C:\\Work\\App\\', 'c:\\work\\app'],
    ['/', ''],
  ])('%s -> %s', (path, key) => {
    expect(folderKey(path)).toBe(key);
  });

  it('names a folder by its last segment', () => {
    expect(folderName('/home/a/proj/')).toBe('proj');
    expect(folderName('C:\\Work\\App')).toBe('App');
    expect(folderName('/')).toBe('/');
  });
});

describe('recent folders', () => {
  it('puts a folder picked again with other case or a trailing slash first, written as just picked', () => {
    const store = memoryStore();
    recordRecentFolder('/w/alpha', store, 1);
    recordRecentFolder('/w/beta', store, 2);
    recordRecentFolder('/W/Alpha/', store, 3);
    expect(readRecentFolders(store)).toEqual([
      { path: '/W/Alpha/', last_used_ms: 3 },
      { path: '/w/beta', last_used_ms: 2 },
    ]);
  });

  it('keeps eight: a ninth folder drops the oldest', () => {
    const store = memoryStore();
    for (let i = 1; i <= 9; i++) recordRecentFolder(`/w/p${i}`, store, i);
    const list = readRecentFolders(store);
    expect(list).toHaveLength(8);
    expect(list[0].path).toBe('/w/p9');
    expect(list.map((e) => e.path)).not.toContain('/w/p1');
    expect(list[7].path).toBe('/w/p2');
  });

  it('trims the path and ignores blanks', () => {
    expect(mergeRecentFolder([], '  /w/x  ', 5)).toEqual([{ path: '/w/x', last_used_ms: 5 }]);
    const store = memoryStore();
    recordRecentFolder('   ', store, 1);
    expect(store.data.has(RECENT_FOLDERS_KEY)).toBe(false);
  });

  it.each([
    ['not json', []],
    ['{"path":"/x"}', []],
    ['[{"path":"  "},{"path":3},null,{"path":"/ok","last_used_ms":7}]', [{ path: '/ok', last_used_ms: 7 }]],
  ])('reads %s tolerantly', (raw, expected) => {
    const store = memoryStore();
    store.data.set(RECENT_FOLDERS_KEY, raw);
    expect(readRecentFolders(store)).toEqual(expected);
  });

  it('ignores storage errors', () => {
    const store = memoryStore();
    store.failWrites = true;
    expect(() => recordRecentFolder('/w/x', store, 1)).not.toThrow();
  });

  it('the store records the folder as recent and clears the workspace id on every change', () => {
    const kv = memoryStore();
    const ui = createUiStore(loadLayout(800, kv), kv);
    ui.getState().setActiveWorkspaceId('id-1');
    ui.getState().setWorkspacePath('/w/one');
    expect(ui.getState().activeWorkspaceId).toBeNull();
    expect(kv.getItem('kestrune.workspacePath')).toBe('/w/one');
    expect(readRecentFolders(kv)[0].path).toBe('/w/one');
    ui.getState().setWorkspacePath(null);
    expect(kv.getItem('kestrune.workspacePath')).toBeNull();
    expect(ui.getState().workspacePath).toBeNull();
  });
});

describe('workspace picker sections', () => {
  const ws = (id: string, root: string, used: number): WorkspaceRecord =>
    sampleRecord('WorkspaceRecord', { id, root_path: root, last_used_at_ms: used });

  it('lists a registered workspace that is among the eight most recent only under recent', () => {
    const recent = [
      { path: '/w/a', last_used_ms: 50 },
      { path: '/w/b', last_used_ms: 40 },
    ];
    const sections = pickerSections(recent, [ws('1', '/W/A/', 10), ws('2', '/w/c', 45)]);
    expect(sections.recent.map((r) => r.path)).toEqual(['/w/a', '/w/c', '/w/b']);
    // The recent entry wins the merge, so its time and spelling are kept.
    expect(sections.recent[0].lastUsedMs).toBe(50);
    expect(sections.projects).toEqual([]);
  });

  it('puts workspaces beyond the first eight under projects, in list order', () => {
    const recent = Array.from({ length: 8 }, (_, i) => ({ path: `/r/${i}`, last_used_ms: 100 + i }));
    const workspaces = [ws('x', '/old/x', 5), ws('r', '/r/3', 1), ws('y', '/old/y', 9)];
    const sections = pickerSections(recent, workspaces);
    expect(sections.recent).toHaveLength(8);
    expect(sections.recent[0].path).toBe('/r/7');
    expect(sections.projects.map((w) => w.id)).toEqual(['x', 'y']);
  });

  it('offers "add project" only for a current folder not yet registered', () => {
    const list = [ws('1', '/w/a', 1)];
    expect(canAddProject(null, list)).toBe(false);
    expect(canAddProject('/W/a/', list)).toBe(false);
    expect(canAddProject('/w/b', list)).toBe(true);
  });
});

function files(folder: string, count: number, prefix = 'f'): DirEntry[] {
  return Array.from({ length: count }, (_, i) => sampleRecord('DirEntry', { name: `${prefix}${i}.txt`, path: `${folder}/${prefix}${i}.txt`, is_dir: false }));
}

function ready(root: string, children: Record<string, DirEntry[]>): TreeState {
  return { ...initialTree(root), status: 'ready', children };
}

const dir = (parent: string, name: string): DirEntry => sampleRecord('DirEntry', { name, path: `${parent}/${name}`, is_dir: true });
const file = (parent: string, name: string): DirEntry => sampleRecord('DirEntry', { name, path: `${parent}/${name}`, is_dir: false });

describe('file tree rows', () => {
  it('shows 300, then 600, then all 700 rows; the second request offers 100 more', () => {
    let tree = ready('/r', { '/r': files('/r', 700) });
    const entries = (t: TreeState) => visibleRows(t, '').filter((r) => r.kind === 'entry' && !r.isRoot).length;
    const more = (t: TreeState) => visibleRows(t, '').find((r) => r.kind === 'more');
    expect(entries(tree)).toBe(300);
    expect(more(tree)).toMatchObject({ count: 300, parent: '/r' });
    tree = raiseLimit(tree, '/r');
    expect(entries(tree)).toBe(600);
    expect(more(tree)).toMatchObject({ count: 100 });
    tree = raiseLimit(tree, '/r');
    expect(entries(tree)).toBe(700);
    expect(more(tree)).toBeUndefined();
  });

  it('starts with the root expanded, hides dot files but not dot folders, and loads lazily', () => {
    const tree = ready('/r', { '/r': [dir('/r', '.git'), dir('/r', 'src'), file('/r', '.env'), file('/r', 'a.ts')] });
    const rows = visibleRows(tree, '');
    expect(rows.map((r) => (r.kind === 'entry' ? r.name : r.kind))).toEqual(['r', '.git', 'src', 'a.ts']);
    expect(rows[0]).toMatchObject({ isRoot: true, expanded: true, depth: 0 });
    // Expanding a folder still loading shows a loading row under it.
    const loading = { ...tree, expanded: { ...tree.expanded, '/r/src': true }, loading: { '/r/src': true } };
    expect(visibleRows(loading, '')[3]).toEqual({ kind: 'loading', parent: '/r/src', depth: 2 });
  });

  it('a filter expands a folder whose loaded grandchild matches, though its own name does not', () => {
    const tree = ready('/r', {
      '/r': [dir('/r', 'lib'), dir('/r', 'docs'), file('/r', 'readme.md')],
      '/r/lib': [dir('/r/lib', 'inner')],
      '/r/lib/inner': [file('/r/lib/inner', 'Needle.ts'), file('/r/lib/inner', 'other.ts')],
      '/r/docs': [file('/r/docs', 'guide.md')],
    });
    const rows = visibleRows(tree, '  NEEDLE ').filter((r) => r.kind === 'entry');
    expect(rows.map((r) => r.kind === 'entry' && [r.name, r.depth, r.expanded])).toEqual([
      ['r', 0, true],
      ['lib', 1, true],
      ['inner', 2, true],
      ['Needle.ts', 3, false],
    ]);
  });

  it('below a row whose own name matches every loaded child is shown; unloaded folders are not searched', () => {
    const tree = ready('/r', {
      '/r': [dir('/r', 'match-dir'), dir('/r', 'unloaded'), file('/r', 'x.txt')],
      '/r/match-dir': [file('/r/match-dir', 'a.txt'), file('/r/match-dir', 'b.txt')],
    });
    const expanded = { ...tree, expanded: { ...tree.expanded, '/r/match-dir': true } };
    const names = visibleRows(expanded, 'match').flatMap((r) => (r.kind === 'entry' ? [r.name] : []));
    expect(names).toEqual(['r', 'match-dir', 'a.txt', 'b.txt']);
    // The root's own name is no match that opens everything.
    const rootNamed = ready('/match', { '/match': [file('/match', 'a.txt'), file('/match', 'match.txt')] });
    expect(visibleRows(rootNamed, 'match').flatMap((r) => (r.kind === 'entry' ? [r.name] : []))).toEqual(['match', 'match.txt']);
  });

  it('indents 12 px per depth plus 4', () => {
    expect([0, 1, 3].map(rowIndent)).toEqual([4, 16, 40]);
  });
});

describe('paths of the context menu', () => {
  it.each([
    ['/w/app/src/a.ts', '/w/app', 'src/a.ts'],
    ['/w/app/src/a.ts', '/W/APP/', 'src/a.ts'],
    ['/w/app', '/w/app', '.'],
    ['/w/app/', '/w/app', '.'],
    ['C:\\Work\\App\\src\\a.ts', 'c:/work/app', 'src\\a.ts'],
    ['/elsewhere/a.ts', '/w/app', '/elsewhere/a.ts'],
    ['/w/application/a.ts', '/w/app', '/w/application/a.ts'],
    ['/w/app/a.ts', null, '/w/app/a.ts'],
  ])('relative path of %s in %s is %s', (path, workspace, expected) => {
    expect(relativePath(path, workspace)).toBe(expected);
  });

  it.each([
    ['/w/app/src/a.ts', '/w/app/src'],
    ['/w/app/src/', '/w/app'],
    ['C:\\a.txt', 'C:\\'],
    ['D:/dir/', 'D:/'],
    ['/a.txt', '/'],
    ['plain', 'plain'],
  ])('reveal of %s opens %s', (path, expected) => {
    expect(revealTarget(path)).toBe(expected);
  });

  it.each([
    ['/x/main.RS', 'rust'],
    ['/x/a.tsx', 'typescript'],
    ['/x/a.jsx', 'javascript'],
    ['/x/c.yml', 'yaml'],
    ['/x/run.sh', 'shell'],
    ['/x/Makefile', 'plaintext'],
    ['/x/a.cpp', 'plaintext'],
  ])('language of %s is %s', (path, language) => {
    expect(languageOf(path)).toBe(language);
  });
});

describe('welcome and projects rules', async () => {
  const logic = await import('../src/workspace/logic');

  it('picks the heading once per window session and keeps it', () => {
    const session = memoryStore();
    expect(logic.welcomePromptKey(() => 0.99, session)).toBe('welcomePrompt4');
    expect(logic.welcomePromptKey(() => 0, session)).toBe('welcomePrompt4');
    session.data.set(logic.WELCOME_PROMPT_KEY, 'somethingElse');
    expect(logic.welcomePromptKey(() => 0.3, session)).toBe('welcomePrompt2');
    expect(session.getItem(logic.WELCOME_PROMPT_KEY)).toBe('welcomePrompt2');
  });

  it('sends with the selected enabled model, else the first, and with none under automatic choice', () => {
    const enabled = [{ id: 'a', enabled: true }, { id: 'b', enabled: true }];
    expect(logic.modelForSend(enabled, 'b')?.id).toBe('b');
    expect(logic.modelForSend(enabled, 'gone')?.id).toBe('a');
    expect(logic.modelForSend(enabled, null)?.id).toBe('a');
    expect(logic.modelForSend(enabled, '__auto__')).toBeNull();
    expect(logic.modelForSend([], 'a')).toBeNull();
  });

  it('makes file attachments with the file name as label', () => {
    expect(logic.fileAttachmentOf('/w/app/notes.txt')).toEqual({ id: 'file:/w/app/notes.txt', type: 'file', label: 'notes.txt', path: '/w/app/notes.txt' });
  });

  it('counts the non-archived sessions of the folder by its key', () => {
    const sessions = [
      { id: '1', workspace_root_path: '/w/App' },
      { id: '2', workspace_root_path: '/w/app/' },
      { id: '3', workspace_root_path: '/w/app', is_archived: true },
      { id: '4', workspace_root_path: '/w/other' },
      { id: '5', workspace_root_path: null },
    ];
    expect(logic.sessionCountOf('/w/app', sessions)).toBe(2);
  });

  it.each([
    ['', true],
    ['  APP ', true],
    ['/w/', true],
    ['zzz', false],
  ])('project search %j shows the folder: %s', (search, shown) => {
    expect(logic.projectMatches('/w/app', search)).toBe(shown);
  });

  it.each([
    ['/w/app', '/w'],
    ['/w/app/', '/w'],
    ['/w', '/'],
    ['/', '/'],
  ])('the parent of %s is %s', (path, parent) => {
    expect(logic.parentFolder(path)).toBe(parent);
  });
});

describe('headless dialogs', async () => {
  const dialog = await import('../src/lib/dialog');

  it('without a native window the in-page picker answers, a newer request cancels an open one', async () => {
    dialog.resetDialogHost();
    // No bridge answers here, so the page counts as headless.
    const first = dialog.openDialog({ directory: true });
    await vi.waitFor(() => expect(dialog.pickerRequests.getState().request).not.toBeNull());
    const firstRequest = dialog.pickerRequests.getState().request;
    const second = dialog.openDialog({ multiple: true });
    await vi.waitFor(() => expect(dialog.pickerRequests.getState().request).not.toBe(firstRequest));
    await expect(first).resolves.toBeNull();
    const request = dialog.pickerRequests.getState().request;
    expect(request).toMatchObject({ kind: 'open', options: { multiple: true } });
    (request?.resolve as (v: string[]) => void)(['/a', '/b']);
    await expect(second).resolves.toEqual(['/a', '/b']);
    expect(dialog.pickerRequests.getState().request).toBeNull();

    const saved = dialog.saveDialog({ defaultPath: '/w/out.csv' });
    await vi.waitFor(() => expect(dialog.pickerRequests.getState().request?.kind).toBe('save'));
    (dialog.pickerRequests.getState().request?.resolve as (v: string | null) => void)(null);
    await expect(saved).resolves.toBeNull();
  });
});

describe('editor tabs opened from the tree', () => {
  const tab = (path: string, extra: Record<string, unknown> = {}) => ({
    id: path, path, name: path.split('/').pop() ?? path, content: 'x', originalContent: 'x', isDirty: false, language: 'plaintext', ...extra,
  });

  it('opens the inspector on files, leaves a tool page, and activates an open tab instead of adding it again', () => {
    const kv = memoryStore();
    const ui = createUiStore(loadLayout(800, kv), kv);
    ui.getState().setPage('projects');
    ui.getState().openTab(tab('/w/a.ts'));
    let s = ui.getState();
    expect(s).toMatchObject({ currentPage: 'welcome', inspectorTab: 'files', inspectorCollapsed: false, activeTabId: '/w/a.ts' });
    ui.getState().openTab(tab('/w/b.ts'));
    ui.getState().openTab({ ...tab('/w/a.ts', { content: 'new' }), cursor: { line: 3, column: 1 } });
    s = ui.getState();
    expect(s.editorTabs.map((t) => t.path)).toEqual(['/w/a.ts', '/w/b.ts']);
    expect(s.editorTabs[0]).toMatchObject({ content: 'x', cursor: { line: 3, column: 1 } });
    expect(s.activeTabId).toBe('/w/a.ts');
    ui.getState().closeTab('/w/a.ts');
    expect(ui.getState().activeTabId).toBe('/w/b.ts');
  });
});
