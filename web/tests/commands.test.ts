import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
// @ts-expect-error plain ES module without types
import { generate } from '../scripts/gen-commands.mjs';
import table from '../src/bridge/commands.json';

interface Command {
  name: string;
  area: string;
  run: 'task' | 'sync';
  state: boolean;
  ui: boolean;
  args: { key: string; kind: string; record?: string }[];
}

const commands = (table as { commands: Command[] }).commands;

describe('command table', () => {
  it('holds 207 unique commands with their kinds', () => {
    expect(commands).toHaveLength(207);
    expect(new Set(commands.map((c) => c.name)).size).toBe(207);
    expect(commands.filter((c) => c.run === 'sync').map((c) => c.name).sort()).toEqual(
      ['list_model_probe_profiles', 'quit_app', 'set_window_flight_mode', 'set_window_mode'],
    );
    expect(commands.filter((c) => c.state)).toHaveLength(197);
    expect(commands.filter((c) => c.ui)).toHaveLength(137);
  });

  it('uses only the argument kinds the dispatcher knows, with camelCase keys', () => {
    const kinds = new Set(['text', 'text?', 'bool', 'bool?', 'u16', 'u16?', 'u32', 'u32?', 'u64?', 'i64?', 'number?',
      'text_list', 'text_list?', 'json', 'record', 'record?', 'record_list']);
    for (const c of commands) {
      for (const a of c.args) {
        expect(kinds.has(a.kind), `${c.name}.${a.key}: ${a.kind}`).toBe(true);
        expect(a.key).toMatch(/^[a-z][A-Za-z0-9]*$/);
        expect(a.kind.startsWith('record')).toBe(a.record !== undefined);
      }
    }
  });

  it('generated client types are up to date with the table', () => {
    const current = readFileSync(join(__dirname, '..', 'src', 'bridge', 'commands.gen.ts'), 'utf8');
    expect(current).toBe(generate(table));
  });

  it('types optional arguments as optional and required ones as required', () => {
    const text: string = generate(table);
    expect(text).toContain('  list_items: { threadId: string; limit?: number | null; offset?: number | null };');
    expect(text).toContain('  git_stage: { path: string; files: string[] };');
    expect(text).toContain('  quit_app: Record<string, never>;');
  });
});
