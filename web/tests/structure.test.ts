// The page's layering, read from its own source: folders import each other in one direction only,
// and the native side is called only from the screens' api modules, with typed replies.
import { existsSync, readFileSync, readdirSync, statSync } from 'node:fs';
import { dirname, join, relative, resolve } from 'node:path';
import { describe, expect, it } from 'vitest';

const root = resolve(__dirname, '..', 'src');

function sourceFiles(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return sourceFiles(path);
    return /\.tsx?$/.test(name) && !/\.test\.tsx?$/.test(name) ? [path] : [];
  });
}

const files = sourceFiles(root).map((path) => ({ path, text: readFileSync(path, 'utf8') }));

/** The top folder under src a path belongs to; '.' for the files at the top. */
function folderOf(path: string): string {
  const parts = relative(root, path).split('/');
  if (parts.length > 1) return parts[0];
  return existsSync(path) && statSync(path).isDirectory() ? parts[0] : '.';
}

const IMPORT = /(?:^|\n)\s*(?:import|export)\b(?!\.meta)[^'"]*?['"](\.{1,2}\/[^'"]+)['"]|import\(\s*['"](\.{1,2}\/[^'"]+)['"]\s*\)/g;
// `import.meta.glob('…')` or `import.meta.glob(['…', '…'])`, with or without a type argument.
const GLOB = /import\.meta\.glob\s*(?:<[^>]*>)?\(\s*(\[[^\]]*\]|'[^']*'|"[^"]*")/g;

/** A glob pattern (`*`, `**`, `{a,b}`) as an expression over whole paths. */
function globExpression(pattern: string): RegExp {
  let out = '';
  for (let i = 0; i < pattern.length; i++) {
    const c = pattern[i];
    if (pattern.startsWith('**/', i)) {
      out += '(?:.*/)?';
      i += 2;
    } else if (pattern.startsWith('**', i)) {
      out += '.*';
      i += 1;
    } else if (c === '*') out += '[^/]*';
    else if (c === '?') out += '[^/]';
    else if (c === '{') out += '(?:';
    else if (c === '}') out += ')';
    else if (c === ',' && out.lastIndexOf('(?:') > out.lastIndexOf(')')) out += '|';
    else out += c.replace(/[.+^$()|[\]\\]/g, '\\$&');
  }
  return new RegExp(`^${out}$`);
}

/**
 * The files a source file imports by a relative path: static imports and re-exports, `import()`,
 * and every file of `paths` that an `import.meta.glob` pattern matches (patterns starting with "!"
 * leave files out again).
 */
export function importTargets(path: string, text: string, paths: string[]): string[] {
  const targets = [...text.matchAll(IMPORT)].map((m) => resolve(dirname(path), m[1] ?? m[2]));
  for (const m of text.matchAll(GLOB)) {
    const patterns = [...m[1].matchAll(/'([^']*)'|"([^"]*)"/g)].map((p) => p[1] ?? p[2]);
    const take = (pattern: string) => globExpression(resolve(dirname(path), pattern));
    const wanted = patterns.filter((p) => !p.startsWith('!') && /^\.{1,2}\//.test(p)).map(take);
    const unwanted = patterns.filter((p) => p.startsWith('!')).map((p) => take(p.slice(1)));
    targets.push(...paths.filter((file) => wanted.some((e) => e.test(file)) && !unwanted.some((e) => e.test(file))));
  }
  return targets;
}

/** Folder → the folders it imports from, with the files that do. */
function folderGraph(): Map<string, Map<string, string[]>> {
  const graph = new Map<string, Map<string, string[]>>();
  const paths = files.map(({ path }) => path);
  for (const { path, text } of files) {
    for (const target of importTargets(path, text, paths)) {
      const from = folderOf(path);
      const to = folderOf(target);
      if (from === to) continue;
      const targets = graph.get(from) ?? new Map<string, string[]>();
      targets.set(to, [...(targets.get(to) ?? []), relative(root, path)]);
      graph.set(from, targets);
    }
  }
  return graph;
}

/** Every cycle's folders, found as the strongly connected groups of more than one folder. */
function folderCycles(graph: Map<string, Map<string, string[]>>): string[][] {
  let next = 0;
  const index = new Map<string, number>();
  const low = new Map<string, number>();
  const stack: string[] = [];
  const onStack = new Set<string>();
  const groups: string[][] = [];
  const visit = (v: string) => {
    index.set(v, next);
    low.set(v, next);
    next++;
    stack.push(v);
    onStack.add(v);
    for (const w of graph.get(v)?.keys() ?? []) {
      if (!index.has(w)) {
        visit(w);
        low.set(v, Math.min(low.get(v)!, low.get(w)!));
      } else if (onStack.has(w)) {
        low.set(v, Math.min(low.get(v)!, index.get(w)!));
      }
    }
    if (low.get(v) === index.get(v)) {
      const group: string[] = [];
      let w: string;
      do {
        w = stack.pop()!;
        onStack.delete(w);
        group.push(w);
      } while (w !== v);
      if (group.length > 1) groups.push(group.sort());
    }
  };
  for (const v of graph.keys()) if (!index.has(v)) visit(v);
  return groups;
}

describe('page structure', () => {
  it('has no import cycle between folders', () => {
    const graph = folderGraph();
    const cycles = folderCycles(graph).map((group) =>
      group.flatMap((a) => group.filter((b) => graph.get(a)?.has(b)).map((b) => `${a} -> ${b} (${graph.get(a)!.get(b)!.join(', ')})`)),
    );
    expect(cycles).toEqual([]);
  });

  it('finds a cycle when two folders import each other', () => {
    const graph = new Map([
      ['a', new Map([['b', ['a/x.ts']]])],
      ['b', new Map([['c', ['b/y.ts']]])],
      ['c', new Map([['a', ['c/z.ts']]])],
      ['d', new Map([['a', ['d/w.ts']]])],
    ]);
    expect(folderCycles(graph)).toEqual([['a', 'b', 'c']]);
  });

  it('sees the imports made at run time: import() and import.meta.glob', () => {
    const at = (name: string) => join(root, name);
    const paths = ['a/one.slot.tsx', 'a/deep/two.slot.tsx', 'b/three.slot.tsx', 'b/plain.tsx', 'c/x.ts', 'c/y.ts'].map(at);
    const cases: Array<[string, string[]]> = [
      ["const m = import.meta.glob<SlotModule>('../**/*.slot.tsx', { eager: true });", ['a/one.slot.tsx', 'a/deep/two.slot.tsx', 'b/three.slot.tsx']],
      ["import.meta.glob(['../a/*.tsx', '../b/{plain,three.slot}.tsx', '!../b/plain.tsx'])", ['a/one.slot.tsx', 'b/three.slot.tsx']],
      ['import.meta.glob("./*.ts")', ['c/x.ts', 'c/y.ts']],
      ["const View = lazy(() => import('../b/plain'));", ['b/plain']],
      ["import { x } from '../a/one.slot';\nexport * from './y';", ['a/one.slot', 'c/y']],
    ];
    for (const [text, expected] of cases) {
      expect(importTargets(at('c/x.ts'), text, paths).map((p) => relative(root, p)).sort(), text).toEqual(expected.sort());
    }
  });

  it('finds the cycle a glob of screens makes when a screen imports the globbing folder back', () => {
    const paths = [join(root, 'pages/registry.ts'), join(root, 'settings/settings.slot.tsx'), join(root, 'frame/TitleBar.tsx')];
    const texts = [
      "const modules = import.meta.glob('../**/*.slot.tsx', { eager: true });",
      "import { SettingsWindow } from '../frame/TitleBar';",
      "import { slotComponent } from '../pages/registry';",
    ];
    const graph = new Map<string, Map<string, string[]>>();
    paths.forEach((path, i) => {
      for (const target of importTargets(path, texts[i], paths)) {
        const [from, to] = [folderOf(path), folderOf(target)];
        if (from !== to) graph.set(from, new Map([...(graph.get(from) ?? []), [to, [relative(root, path)]]]));
      }
    });
    expect(folderCycles(graph)).toEqual([['frame', 'pages', 'settings']]);
  });

  it('keeps the shared folders below the screens', () => {
    const shared = new Set(['bridge', 'i18n', 'lib', 'state', 'ui']);
    const upward = [...folderGraph()].flatMap(([from, targets]) =>
      shared.has(from) ? [...targets.keys()].filter((to) => !shared.has(to)).map((to) => `${from} -> ${to}`) : [],
    );
    expect(upward).toEqual([]);
  });

  it('calls the native side only from api modules, without casting the reply', () => {
    const callers = files
      .filter(({ path, text }) => folderOf(path) !== 'bridge' && /\binvoke\(/.test(text))
      .map(({ path }) => relative(root, path))
      .filter((path) => !/(^|\/)api\.ts$/.test(path));
    expect(callers).toEqual([]);
    // The bridge's own typed `invoke` is where the reply gets its declared type.
    const casts = files.flatMap(({ path, text }) =>
      folderOf(path) === 'bridge' ? [] : [...text.matchAll(/\binvoke\((?:[^()]|\([^()]*\))*\)\)?\s+as\s/g)].map((m) => `${relative(root, path)}: ${m[0]}`),
    );
    expect(casts).toEqual([]);
  });
});
