import { describe, expect, it } from 'vitest';
import { readDraft, writeDraft } from '../src/session/drafts';
import { memoryStore as memory } from './support/memoryStore';

describe('session drafts', () => {
  it('keeps each session its own draft and drops an emptied one', () => {
    const store = memory();
    writeDraft('s-a', 'first thoughts', store);
    writeDraft('s-b', '第二个会话', store);
    expect(readDraft('s-a', store)).toBe('first thoughts');
    expect(readDraft('s-b', store)).toBe('第二个会话');
    expect(readDraft('s-c', store)).toBe('');
    writeDraft('s-a', '', store);
    expect(readDraft('s-a', store)).toBe('');
    writeDraft('s-b', '', store);
    expect(store.data.has('kestrune.session.drafts')).toBe(false);
  });

  it('keeps the 50 most recently typed drafts', () => {
    const store = memory();
    for (let i = 0; i < 60; i++) writeDraft(`s-${i}`, `draft ${i}`, store);
    writeDraft('s-3', 'typed again', store);
    expect(readDraft('s-3', store)).toBe('typed again');
    expect(readDraft('s-10', store)).toBe('');
    expect(readDraft('s-11', store)).toBe('draft 11');
    expect(readDraft('s-59', store)).toBe('draft 59');
  });

  it.each([['not json'], ['[1,2]'], ['{"s-a": 5, "s-b": "kept"}'], ['null']])('reads stored %s without failing', (raw) => {
    const store = memory({ 'kestrune.session.drafts': raw });
    expect(readDraft('s-a', store)).toBe('');
    writeDraft('s-c', 'new', store);
    expect(readDraft('s-c', store)).toBe('new');
  });
});
