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

const IMPORT = /(?:^|\n)\s*(?:import|export)\b[^'"]*?['"](\.{1,2}\/[^'"]+)['"]|import\(\s*['"](\.{1,2}\/[^'"]+)['"]\s*\)/g;

/** Folder → the folders it imports from, with the files that do. */
function folderGraph(): Map<string, Map<string, string[]>> {
  const graph = new Map<string, Map<string, string[]>>();
  for (const { path, text } of files) {
    for (const m of text.matchAll(IMPORT)) {
      const from = folderOf(path);
      const to = folderOf(resolve(dirname(path), m[1] ?? m[2]));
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
