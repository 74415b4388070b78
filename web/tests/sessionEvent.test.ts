// The session events as the contract declares them, and the decoder that reads a raw payload with
// the records' one reader.
import { describe, expect, it } from 'vitest';
// @ts-expect-error plain ES module without types
import { pageMember } from '../scripts/gen-contract.mjs';
import contract from '../src/bridge/contract.json';
import { SESSION_EVENT_FIELDS, decodeSessionEvent } from '../src/bridge/sessionEvent';

describe('session events', () => {
  it('declare exactly the kinds of the contract, with their fields in order and of their kinds', () => {
    const events = contract.events as Record<string, { fields: Array<{ name: string; kind: string }> }>;
    expect(Object.keys(SESSION_EVENT_FIELDS)).toEqual(Object.keys(events));
    expect(Object.keys(events)).toHaveLength(23);
    for (const [type, event] of Object.entries(events)) {
      const fields = Object.entries(SESSION_EVENT_FIELDS[type as keyof typeof SESSION_EVENT_FIELDS]);
      expect(fields, type).toEqual(event.fields.map((f) => [f.name, pageMember(f, false)]));
    }
    expect(SESSION_EVENT_FIELDS.turn_completed.usage).toBe('TokenUsage?');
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
      'a usage missing a count is left out',
      { type: 'turn_completed', session_id: 's', usage: { input_tokens: 3, latency_ms: null } },
      { type: 'turn_completed', session_id: 's' },
    ],
    ['a fraction where a count is due is left out', { type: 'turn_retrying', session_id: 's', attempt: 1.5 }, { type: 'turn_retrying', session_id: 's' }],
    [
      'free-form members kept as they are',
      { type: 'tool_call', session_id: 's', arguments: { path: 'a', n: [1] } },
      { type: 'tool_call', session_id: 's', arguments: { path: 'a', n: [1] } },
    ],
  ])('decode: %s', (_what, raw, expected) => {
    expect(decodeSessionEvent(raw)).toEqual(expected);
  });
});
