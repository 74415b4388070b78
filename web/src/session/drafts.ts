// Text typed in a session's composer and not sent yet, kept per session in the page's storage so
// that a reload (or opening the new address after Kestrune restarted) gives it back. Only the
// most recently typed drafts are kept.
import { KEYS, readKey, writeKey, type KeyValueStore } from '../lib/storage';

const MAX_DRAFTS = 50;

type Drafts = Record<string, string>;

function readAll(store?: KeyValueStore | null): Drafts {
  try {
    const parsed: unknown = JSON.parse(readKey(KEYS.sessionDrafts, store) ?? '{}');
    if (!parsed || typeof parsed !== 'object' || Array.isArray(parsed)) return {};
    return Object.fromEntries(Object.entries(parsed).filter(([, v]) => typeof v === 'string')) as Drafts;
  } catch {
    return {};
  }
}

export function readDraft(sessionId: string, store?: KeyValueStore | null): string {
  return readAll(store)[sessionId] ?? '';
}

/** Stores the session's draft as the newest one; an empty draft removes the entry. */
export function writeDraft(sessionId: string, text: string, store?: KeyValueStore | null): void {
  const all = readAll(store);
  if ((all[sessionId] ?? '') === text) return;
  delete all[sessionId];
  if (text !== '') all[sessionId] = text;
  // Insertion order is the order of typing: the oldest drafts go first.
  const kept = Object.entries(all).slice(-MAX_DRAFTS);
  writeKey(KEYS.sessionDrafts, kept.length ? JSON.stringify(Object.fromEntries(kept)) : null, store);
}
