// The record arguments of the command table checked against the native side: each record the
// table names is declared once in bridge/records.ts, and its members are exactly the JSON members
// of the native record of that name, as its field list declares them (KESTRUNE_RECORD_FIELDS, the
// field-list macros it expands, or a hand-made decoder's make_field table).
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { join, resolve } from 'node:path';
import ts from 'typescript';
import { describe, expect, it } from 'vitest';
import table from '../src/bridge/commands.json';

const nativeRoot = resolve(__dirname, '..', '..', 'src');
const recordsPath = resolve(__dirname, '..', 'src', 'bridge', 'records.ts');

function cppFiles(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return cppFiles(path);
    return /\.(cpp|hpp)$/.test(name) ? [path] : [];
  });
}

const nativeText = cppFiles(nativeRoot)
  .map((path) => readFileSync(path, 'utf8'))
  .join('\n');

/** The text between the parenthesis opening at `open` and its match. */
function balanced(text: string, open: number): string {
  let depth = 0;
  for (let i = open; i < text.length; i++) {
    if (text[i] === '(') depth++;
    else if (text[i] === ')' && --depth === 0) return text.slice(open + 1, i);
  }
  throw new Error('unbalanced parentheses');
}

/** Splits at the commas outside parentheses and string literals. */
function topLevel(list: string): string[] {
  const out: string[] = [];
  let depth = 0;
  let quoted = false;
  let start = 0;
  for (let i = 0; i < list.length; i++) {
    const c = list[i];
    if (c === '"' && list[i - 1] !== '\\') quoted = !quoted;
    if (quoted) continue;
    if (c === '(') depth++;
    else if (c === ')') depth--;
    else if (c === ',' && depth === 0) {
      out.push(list.slice(start, i).trim());
      start = i + 1;
    }
  }
  out.push(list.slice(start).trim());
  return out.filter((entry) => entry !== '');
}

/** The member names a field-list macro (`#define KESTRUNE_MODEL_SETTINGS(F) F(type, name, …) …`) lists. */
function fieldListNames(macro: string): string[] {
  const at = nativeText.search(new RegExp(`#define ${macro}\\(F\\)`));
  if (at < 0) throw new Error(`no field list ${macro}`);
  let text = '';
  for (const line of nativeText.slice(at).split('\n')) {
    text += `${line}\n`;
    if (!line.trimEnd().endsWith('\\')) break;
  }
  return [...text.matchAll(/\bF\((?:[^,<]|<[^>]*>)+,\s*(\w+)/g)].map((m) => m[1]);
}

/** The JSON member names of the native record `name`; undefined when it declares none. */
function nativeMembers(name: string): string[] | undefined {
  const at = nativeText.search(new RegExp(`KESTRUNE_RECORD_FIELDS\\(\\s*${name}\\s*,`));
  if (at >= 0) {
    const [, ...fields] = topLevel(balanced(nativeText, nativeText.indexOf('(', at)));
    // A field-list macro expands to "a, b, " and so runs into the field after it.
    const member = (field: string): string[] => {
      const grouped = /^\(\s*\w+\s*,\s*"([^"]+)"[^)]*\)$/.exec(field);
      if (grouped) return [grouped[1]];
      const expanded = /^(\w+)\(KESTRUNE_FIELD_NAME\)\s*(.*)$/s.exec(field);
      if (expanded) return [...fieldListNames(expanded[1]), ...(expanded[2] ? member(expanded[2]) : [])];
      if (/^\w+$/.test(field)) return [field];
      throw new Error(`unreadable field ${field} of ${name}`);
    };
    return fields.flatMap(member);
  }
  const made = [...nativeText.matchAll(new RegExp(`make_field\\(&${name}::\\w+,\\s*"([^"]+)"`, 'g'))].map((m) => m[1]);
  return made.length > 0 ? made : undefined;
}

const program = ts.createProgram([recordsPath], { strict: true, noEmit: true });
const checker = program.getTypeChecker();
const recordsFile = program.getSourceFile(recordsPath)!;
const declared = new Map(
  checker.getExportsOfModule(checker.getSymbolAtLocation(recordsFile)!).map((symbol) => [symbol.getName(), symbol]),
);

/** The members of the page's record `name`, or undefined when records.ts does not declare it. */
function pageMembers(name: string): string[] | undefined {
  const symbol = declared.get(name);
  if (!symbol) return undefined;
  return checker
    .getPropertiesOfType(checker.getDeclaredTypeOfSymbol(symbol))
    .map((p) => p.getName())
    .sort();
}

/** How often records.ts declares `name` (an interface, a type or a class). */
function declarations(name: string): number {
  const text = readFileSync(recordsPath, 'utf8');
  return [...text.matchAll(new RegExp(`^export (?:interface|type|class) ${name}\\b`, 'gm'))].length;
}

interface Arg {
  key: string;
  kind: string;
  record?: string;
}
const recordArgs = (table as { commands: { name: string; args: Arg[] }[] }).commands.flatMap((c) =>
  c.args.filter((a) => a.kind.startsWith('record')).map((a) => ({ command: c.name, record: a.record! })),
);

describe('record arguments', () => {
  it('reads the native field lists', () => {
    expect(nativeMembers('IngestArtifactInput')).toEqual(['path', 'session_id', 'retention_days']);
    expect(nativeMembers('SearchOptions')).toEqual(['glob', 'exclude', 'regex', 'caseSensitive']);
    expect(nativeMembers('UpdateModelInput')?.slice(0, 3)).toEqual(['id', 'model_key', 'display_name']);
    expect(nativeMembers('UpdateModelInput')?.at(-1)).toBe('enabled');
    expect(nativeMembers('CreateModelInput')?.at(-1)).toBe('capabilities');
    expect(nativeMembers('ModelMessage')).toEqual(['role', 'parts']);
    expect(nativeMembers('NoSuchRecord')).toBeUndefined();
  });

  it.each(recordArgs)('$command: $record is declared once, with the native members', ({ record }) => {
    const native = nativeMembers(record);
    expect(native, `no native field list for ${record}`).toBeDefined();
    const page = pageMembers(record);
    expect(page, `records.ts does not declare ${record}`).toBeDefined();
    expect(declarations(record)).toBe(1);
    expect(page).toEqual([...native!].sort());
  });
});
