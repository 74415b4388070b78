import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { SESSION_EVENT_FIELDS, decodeSessionEvent } from '../src/bridge/sessionEvent';

// The native declaration of the event kinds: one struct per kind inside `namespace event`.
const nativeHeader = readFileSync(join(__dirname, '..', '..', 'src', 'agent', 'session_event.hpp'), 'utf8');

const snake = (name: string) => name.replace(/(?<!^)([A-Z])/g, '_$1').toLowerCase();

function nativeKind(type: string): string {
  const t = type.replace(/\s+/g, '');
  const map: Record<string, string> = {
    'std::string': 'text',
    'std::optional<std::string>': 'text?',
    uint32_t: 'int',
    uint64_t: 'int',
    int64_t: 'int',
    bool: 'bool',
    'provider::JsonBox': 'json',
    TokenUsage: 'usage',
    'std::optional<TokenUsage>': 'usage?',
  };
  if (!(t in map)) throw new Error(`unknown native field type ${type}`);
  return map[t];
}

/** kind name → ordered [field, kind] pairs, read from the struct declarations. */
function nativeKinds(): Map<string, Array<[string, string]>> {
  const body = nativeHeader.slice(nativeHeader.indexOf('namespace event {'), nativeHeader.indexOf('}  // namespace event'));
  const kinds = new Map<string, Array<[string, string]>>();
  for (const m of body.matchAll(/struct\s+(\w+)\s*\{([\s\S]*?)\n\};/g)) {
    const fields: Array<[string, string]> = [];
    for (const raw of m[2].split(';')) {
      const line = raw.replace(/\/\/.*$/gm, '').trim();
      if (!line || line.includes('operator') || line.includes('(')) continue;
      const decl = /^([\w:<>\s]+?)\s+([\w\s,=]+)$/.exec(line.replace(/\s+/g, ' '));
      if (!decl) throw new Error(`cannot read native field: ${line}`);
      const kind = nativeKind(decl[1]);
      for (const name of decl[2].split(',')) fields.push([name.split('=')[0].trim(), kind]);
    }
    kinds.set(snake(m[1]), fields);
  }
  return kinds;
}

describe('session events', () => {
  it('declare exactly the native kinds, with their fields in order and of their kinds', () => {
    const native = nativeKinds();
    expect(native.size).toBe(23);
    expect(Object.keys(SESSION_EVENT_FIELDS).sort()).toEqual([...native.keys()].sort());
    for (const [type, fields] of native) {
      expect(Object.entries(SESSION_EVENT_FIELDS[type as keyof typeof SESSION_EVENT_FIELDS]), type).toEqual(fields);
    }
  });

  it.each([
    ['an unknown kind', { type: 'turn_paused', session_id: 's' }, null],
    ['no session', { type: 'turn_started', turn_id: 't' }, null],
    ['an empty session', { type: 'turn_started', session_id: '', turn_id: 't' }, null],
    ['not an object', 'turn_started', null],
    ['a full event', { type: 'turn_started', session_id: 's', thread_id: 'h', turn_id: 't' }, { type: 'turn_started', session_id: 's', thread_id: 'h', turn_id: 't' }],
    [
      'fields of the wrong type are left out, unknown ones dropped',
      { type: 'turn_retrying', session_id: 's', attempt: '2', max_attempts: 5, error: 7, extra: 1 },
      { type: 'turn_retrying', session_id: 's', max_attempts: 5 },
    ],
    [
      'optional text and usage as null',
      { type: 'task_completed', session_id: 's', task_id: 'k', result_item_id: null, usage: null },
      { type: 'task_completed', session_id: 's', task_id: 'k', result_item_id: null, usage: null },
    ],
    [
      'usage read with its latency',
      { type: 'usage_reported', session_id: 's', usage: { input_tokens: 3, output_tokens: 4, latency_ms: 9 } },
      { type: 'usage_reported', session_id: 's', usage: { input_tokens: 3, output_tokens: 4, latency_ms: 9 } },
    ],
    ['a required usage that is null is left out', { type: 'usage_reported', session_id: 's', usage: null }, { type: 'usage_reported', session_id: 's' }],
    [
      'free-form members kept as they are',
      { type: 'tool_call', session_id: 's', arguments: { path: 'a', n: [1] } },
      { type: 'tool_call', session_id: 's', arguments: { path: 'a', n: [1] } },
    ],
  ])('decode: %s', (_what, raw, expected) => {
    expect(decodeSessionEvent(raw)).toEqual(expected);
  });
});
