// The "session-event" payload: the live events of a session, tagged by "type". Each kind's fields
// come from the native side's contract (SESSION_EVENT_FIELDS, generated into contract.gen.ts) in
// the grammar of records.ts; the TypeScript types are derived from it, and `decodeSessionEvent`
// reads a raw payload field by field with the records' one reader. Every listener goes through
// `listenSessionEvents`.
import { SESSION_EVENT_FIELDS } from './contract.gen';
import { listen } from './index';
import { fits, type RecordOf, type TypeOf } from './records';

export { SESSION_EVENT_FIELDS };

export type TokenUsage = RecordOf<'TokenUsage'>;

export type SessionEventType = keyof typeof SESSION_EVENT_FIELDS;

type Fields<T extends SessionEventType> = (typeof SESSION_EVENT_FIELDS)[T];

/**
 * One event of kind T. The kind and a non-empty `session_id` are always there; any other field
 * is present only when it had its declared type, so a reader supplies its own fallback.
 */
export type SessionEventOf<T extends SessionEventType> = { type: T; session_id: string } & {
  [F in Exclude<keyof Fields<T>, 'session_id'>]?: TypeOf<Fields<T>[F]>;
};

export type SessionEvent = { [T in SessionEventType]: SessionEventOf<T> }[SessionEventType];

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);

/** The typed event of a raw payload; null for an unknown kind or a missing session id. */
export function decodeSessionEvent(raw: unknown): SessionEvent | null {
  if (!isObject(raw) || typeof raw.type !== 'string' || !Object.hasOwn(SESSION_EVENT_FIELDS, raw.type)) return null;
  if (typeof raw.session_id !== 'string' || raw.session_id === '') return null;
  const type = raw.type as SessionEventType;
  const event: Record<string, unknown> = { type };
  for (const [name, field] of Object.entries(SESSION_EVENT_FIELDS[type]) as Array<[string, string]>) {
    if (Object.hasOwn(raw, name) && fits(field, raw[name])) event[name] = raw[name];
  }
  return event as SessionEvent;
}

/** Subscribes to the decoded events; payloads that do not decode are skipped. */
export function listenSessionEvents(handler: (event: SessionEvent) => void): Promise<() => void> {
  return listen('session-event', (payload) => {
    const event = decodeSessionEvent(payload);
    if (event) handler(event);
  });
}
