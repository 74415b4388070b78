import { describe, expect, it } from 'vitest';
import {
  breadcrumbTrail,
  collapsedTrail,
  editorThemeColours,
  hitOf,
  hitRelativePath,
  imageSource,
  isImagePath,
  isRasterImagePath,
  isUntitled,
  previewLines,
  searchArgs,
  searchLanguageOf,
  untitledName,
} from '../src/editor/logic';
import { languageName } from '../src/lib/language';
import { fileUrl } from '../src/bridge';
import { createUiStore, loadLayout, type EditorTab } from '../src/state/store';
import { memoryStore } from './support/memoryStore';

const tab = (path: string, extra: Partial<EditorTab> = {}): EditorTab => ({
  id: path,
  path,
  name: path.split('/').pop() ?? path,
  content: `text of ${path}`,
  originalContent: `text of ${path}`,
  isDirty: false,
  language: 'plaintext',
  ...extra,
});

function storeWith(paths: string[], active?: string) {
  const kv = memoryStore();
  const ui = createUiStore(loadLayout(800, kv), kv);
  for (const p of paths) ui.getState().openTab(tab(p));
  if (active) ui.getState().setActiveTab(active);
  return ui;
}

describe('closing a tab', () => {
  // [open tabs, active, closed, tabs left, active after]
  it.each([
    [['/a', '/b', '/c'], '/b', '/b', ['/a', '/c'], '/c'],
    [['/a', '/b', '/c'], '/c', '/c', ['/a', '/b'], '/b'],
    [['/a', '/b', '/c'], '/a', '/a', ['/b', '/c'], '/b'],
    [['/a', '/b', '/c'], '/a', '/c', ['/a', '/b'], '/a'],
    [['/a'], '/a', '/a', [], null],
    [['/a', '/b'], '/a', '/missing', ['/a', '/b'], '/a'],
  ])('%j active %s, close %s', (paths, active, closed, left, after) => {
    const ui = storeWith(paths, active);
    ui.getState().closeTab(closed);
    expect(ui.getState().editorTabs.map((t) => t.id)).toEqual(left);
    expect(ui.getState().activeTabId).toBe(after);
  });
});

describe('opening a path that is already open', () => {
  it.each([
    ['with a line: only the caret moves', { line: 7, column: 1 }, { line: 7, column: 1 }],
    ['without a line: the caret stays', undefined, { line: 2, column: 3 }],
  ])('%s, the unsaved text is kept', (_name, cursor, expected) => {
    const ui = storeWith(['/w/a.ts', '/w/b.ts']);
    ui.getState().openTab({ ...tab('/w/a.ts'), cursor: { line: 2, column: 3 } });
    ui.getState().updateTabContent('/w/a.ts', 'typed but not saved');
    ui.getState().setActiveTab('/w/b.ts');
    ui.getState().openTab({ ...tab('/w/a.ts', { content: 'read again' }), ...(cursor ? { cursor } : {}) });
    const s = ui.getState();
    expect(s.editorTabs).toHaveLength(2);
    expect(s.activeTabId).toBe('/w/a.ts');
    expect(s.editorTabs[0]).toMatchObject({ content: 'typed but not saved', isDirty: true, cursor: expected });
  });
});

describe('dirty flag', () => {
  it('follows the text: typing marks it, undoing back to the read text clears it', () => {
    const ui = storeWith(['/w/a.ts']);
    const dirty = () => ui.getState().editorTabs[0].isDirty;
    ui.getState().updateTabContent('/w/a.ts', 'text of /w/a.tsX');
    expect(dirty()).toBe(true);
    ui.getState().updateTabContent('/w/a.ts', 'text of /w/a.ts');
    expect(dirty()).toBe(false);
  });

  it.each([
    ['saved text is the shown text', 'v2', undefined, false, 'v2'],
    ['saved the shown text explicitly', 'v2', 'v2', false, 'v2'],
    ['typing went on during the save', 'v3', 'v2', true, 'v2'],
  ])('markTabClean: %s', (_name, shown, saved, dirty, original) => {
    const ui = storeWith(['/w/a.ts']);
    ui.getState().updateTabContent('/w/a.ts', shown);
    ui.getState().markTabClean('/w/a.ts', saved);
    expect(ui.getState().editorTabs[0]).toMatchObject({ content: shown, isDirty: dirty, originalContent: original });
  });

  it('a saved untitled tab becomes the file, replacing another tab of that file', () => {
    const name = untitledName(1700000000000);
    const ui = storeWith(['/w/x.txt']);
    ui.getState().openTab(tab(name, { content: 'new text', originalContent: '' }));
    ui.getState().renameTab(name, '/w/x.txt', 'x.txt');
    const s = ui.getState();
    expect(s.editorTabs.map((t) => [t.id, t.path, t.name, t.content])).toEqual([['/w/x.txt', '/w/x.txt', 'x.txt', 'new text']]);
    expect(s.activeTabId).toBe('/w/x.txt');
  });
});

describe('path kinds', () => {
  it.each([
    ['/w/a.png', true, true],
    ['/w/A.JPEG', true, true],
    ['/w/icon.ico', true, true],
    ['/w/pic.avif', true, true],
    ['/w/logo.svg', true, false],
    ['/w/LOGO.SVG', true, false],
    ['/w/png', false, false],
    ['/w/a.png.txt', false, false],
    ['/w/a.ts', false, false],
  ])('%s image %s raster %s', (path, image, raster) => {
    expect(isImagePath(path)).toBe(image);
    expect(isRasterImagePath(path)).toBe(raster);
  });

  it.each([
    ['Untitled-1.txt', true],
    ['/w/Untitled-1.txt', false],
    ['C:\\w\\a.txt', false],
  ])('%s untitled %s', (path, untitled) => expect(isUntitled(path)).toBe(untitled));
});

describe('image source', () => {
  it.each([
    ['/w/a.png', 'data:image/png;base64,AAA', 'data:image/png;base64,AAA'],
    ['/w/a.png', 'blob:http://127.0.0.1/x', 'blob:http://127.0.0.1/x'],
    ['/w/a b.png', '', '/workspace-image?path=%2Fw%2Fa%20b.png'],
    ['/w/logo.svg', '<svg xmlns="http://www.w3.org/2000/svg"/>', 'data:image/svg+xml;charset=utf-8,%3Csvg%20xmlns%3D%22http%3A%2F%2Fwww.w3.org%2F2000%2Fsvg%22%2F%3E'],
  ])('%s (%s)', (path, content, expected) => {
    expect(imageSource(path, content, fileUrl)).toBe(expected);
  });

  it('falls back to the path when the conversion fails', () => {
    expect(imageSource('/w/a.png', '', () => {
      throw new Error('no');
    })).toBe('/w/a.png');
  });
});

describe('editor theme colours', () => {
  it.each([
    [true, '#000', '#fff', '#000', '#fff'],
    [true, '#0000', '#ffffffff', '#0000', '#ffffffff'],
    [true, ' #101010 ', '#eeeeee', '#101010', '#eeeeee'],
    [true, 'rgb(0,0,0)', '', '#121215', '#ededee'],
    [true, '#12345', '#ggg', '#121215', '#ededee'],
    [false, '', '', '#ffffff', '#111113'],
    [false, 'white', '#222', '#ffffff', '#222'],
  ])('dark %s surface %j foreground %j', (dark, surface, fg, bg, fgOut) => {
    expect(editorThemeColours(dark, surface, fg)).toEqual({ background: bg, foreground: fgOut });
  });
});

describe('search arguments', () => {
  const base = { glob: '', exclude: 'node_modules,dist,target,.git', regex: false, caseSensitive: false };
  it.each([
    ['blank query sends nothing', '   ', base, null],
    [
      'empty glob sends no glob key',
      ' needle ',
      base,
      { rootPath: '/w', query: 'needle', maxResults: 200, options: { exclude: ['node_modules', 'dist', 'target', '.git'], regex: false, caseSensitive: false } },
    ],
    [
      'glob trimmed; exclude entries trimmed, empty ones dropped',
      'x',
      { glob: '  **/*.ts ', exclude: ' a , ,b,, c ', regex: true, caseSensitive: true },
      { rootPath: '/w', query: 'x', maxResults: 200, options: { glob: '**/*.ts', exclude: ['a', 'b', 'c'], regex: true, caseSensitive: true } },
    ],
    ['blank glob and exclude', 'x', { glob: '   ', exclude: ' , ', regex: false, caseSensitive: false }, { rootPath: '/w', query: 'x', maxResults: 200, options: { exclude: [], regex: false, caseSensitive: false } }],
  ])('%s', (_name, query, input, expected) => {
    const args = searchArgs('/w', query, input);
    expect(args).toEqual(expected);
    if (args) expect(Object.keys(args.options).includes('glob')).toBe(input.glob.trim() !== '');
  });
});

describe('search hits', () => {
  it.each([
    [{ file: '/w/a.ts', line: 4, text: 'const a' }, { path: '/w/a.ts', line: 4, isDir: false, text: 'const a' }],
    [{ path: '/w/src', is_dir: true }, { path: '/w/src', line: 1, isDir: true }],
    [{ path: '/w/a.ts', is_dir: false }, { path: '/w/a.ts', line: 1, isDir: false }],
    [{ file: '/w/a.ts', line: 0 }, { path: '/w/a.ts', line: 1, isDir: false, text: '' }],
    [{ name: 'x' }, null],
    [null, null],
  ])('%j', (entry, hit) => expect(hitOf(entry)).toEqual(hit));

  it.each([
    ['/w/src/a.ts', '/w', 'src/a.ts'],
    ['/w/src/a.ts', '/w/', 'src/a.ts'],
    ['C:\\w\\src\\a.ts', 'C:\\w', 'src/a.ts'],
    ['/wx/a.ts', '/w', '/wx/a.ts'],
    ['/other/a.ts', '/w', '/other/a.ts'],
  ])('%s under %s is %s', (path, root, rel) => expect(hitRelativePath(path, root)).toBe(rel));

  it.each([
    ['a.rs', 'rust'],
    ['a.TSX', 'typescript'],
    ['a.jsx', 'javascript'],
    ['a.json', 'json'],
    ['a.py', 'python'],
    ['a.go', 'go'],
    ['README.md', 'markdown'],
    ['a.css', 'css'],
    ['a.html', 'html'],
    ['a.yaml', 'plaintext'],
    ['Makefile', 'plaintext'],
  ])('%s is %s', (name, language) => expect(searchLanguageOf(`/w/${name}`)).toBe(language));
});

describe('hit preview', () => {
  const text = Array.from({ length: 20 }, (_, i) => `line ${i + 1}`).join('\n');
  it.each([
    [2, 1, 9],
    [1, 1, 9],
    [10, 7, 15],
    [19, 16, 20],
  ])('hit on line %i shows lines %i to %i with the hit marked', (line, first, last) => {
    const lines = previewLines(text, line);
    expect(lines.map((l) => l.number)).toEqual(Array.from({ length: last - first + 1 }, (_, i) => first + i));
    expect(lines.filter((l) => l.hit).map((l) => l.number)).toEqual([line]);
    expect(lines[0].text).toBe(`line ${first}`);
  });

  it('a final line break adds no empty line', () => {
    expect(previewLines('a\nb\n', 1).map((l) => l.text)).toEqual(['a', 'b']);
    expect(previewLines('', 1).map((l) => l.text)).toEqual(['']);
  });
});

describe('the breadcrumb', () => {
  it.each([
    // path, workspace → trail
    ['/home/u/proj/src/calc.py', '/home/u/proj', ['proj', 'src', 'calc.py']],
    ['/home/u/proj/calc.py', '/home/u/proj/', ['proj', 'calc.py']],
    // outside the workspace, or beside it with a longer name: the whole path
    ['/home/u/other/calc.py', '/home/u/proj', ['home', 'u', 'other', 'calc.py']],
    ['/home/u/project/calc.py', '/home/u/proj', ['home', 'u', 'project', 'calc.py']],
    ['/home/u/proj/src/calc.py', null, ['home', 'u', 'proj', 'src', 'calc.py']],
    ['Untitled-1.txt', '/home/u/proj', ['Untitled-1.txt']],
    ['C:\\work\\proj\\a.ts', 'C:\\work\\proj', ['proj', 'a.ts']],
  ])('%s in %s reads %j', (path, workspace, trail) => {
    expect(breadcrumbTrail(path, workspace)).toEqual(trail);
  });

  it.each([
    [0, ['proj', 'src', 'deep', 'calc.py']],
    [1, ['proj', '…', 'deep', 'calc.py']],
    [2, ['proj', '…', 'calc.py']],
    [3, ['…', 'calc.py']],
    [9, ['…', 'calc.py']],
  ])('with %i leading parts given up it reads %j', (hidden, shown) => {
    expect(collapsedTrail(['proj', 'src', 'deep', 'calc.py'], hidden)).toEqual(shown);
  });

  it('names languages as people write them; plain text is left to the page', () => {
    expect(['typescript', 'python', 'json', 'plaintext'].map(languageName)).toEqual(['TypeScript', 'Python', 'JSON', null]);
  });
});
