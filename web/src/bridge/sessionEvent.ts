// The "session-event" payload: the live events of a session, tagged by "type". The field table
// below mirrors the native event kinds one for one (a test reads the native declarations and
// compares); the TypeScript types are derived from it, and `decodeSessionEvent` is the one
// reader of a raw payload. Every listener goes through `listenSessionEvents`.
import { listen } from './index';

/** Field kinds as the native side writes them. Optional ones arrive as null when absent. */
type FieldKind = 'text' | 'text?' | 'int' | 'bool' | 'json' | 'usage' | 'usage?';

export interface TokenUsage {
  input_tokens: number;
  output_tokens: number;
  latency_ms: number | null;
}

const ids = { session_id: 'text', thread_id: 'text' } as const;

export const SESSION_EVENT_FIELDS = {
  turn_started: { ...ids, turn_id: 'text' },
  text_delta: { ...ids, turn_id: 'text', item_id: 'text', text: 'text' },
  thinking_delta: { ...ids, turn_id: 'text', item_id: 'text', text: 'text' },
  thinking_started: { ...ids, turn_id: 'text', item_id: 'text', model_call_id: 'text', started_at_ms: 'int' },
  thinking_completed: { ...ids, turn_id: 'text', item_id: 'text', duration_ms: 'int', truncated: 'bool' },
  tool_call: { ...ids, turn_id: 'text', tool_call_id: 'text', tool_name: 'text', arguments: 'json' },
  tool_result: { ...ids, tool_call_id: 'text', result: 'json', is_error: 'bool' },
  turn_completed: { ...ids, turn_id: 'text', usage: 'usage?' },
  turn_failed: { ...ids, turn_id: 'text', error: 'text' },
  turn_retrying: { ...ids, turn_id: 'text', attempt: 'int', max_attempts: 'int', error: 'text' },
  session_updated: { session_id: 'text' },
  task_started: { ...ids, task_id: 'text', title: 'text', assignee_agent_id: 'text' },
  task_completed: { ...ids, task_id: 'text', result_item_id: 'text?', usage: 'usage?' },
  task_failed: { ...ids, task_id: 'text', error: 'text' },
  task_review: { ...ids, task_id: 'text', action: 'text', feedback: 'text?', alternative_agent_id: 'text?' },
  model_call_started: { ...ids, turn_id: 'text', model_call_id: 'text', provider_id: 'text?', model_id: 'text?' },
  model_call_completed: {
    ...ids,
    turn_id: 'text',
    model_call_id: 'text',
    status: 'text',
    usage: 'usage?',
    finish_reason: 'text?',
    error: 'text?',
  },
  usage_reported: { ...ids, turn_id: 'text', model_call_id: 'text', usage: 'usage' },
  agent_message: { ...ids, task_id: 'text', direction: 'text', content: 'json' },
  session_error: { ...ids, turn_id: 'text?', scope: 'text', error: 'text' },
  approval_requested: { ...ids, approval_id: 'text', tool_name: 'text', risk_level: 'text', request_json: 'text' },
  interrupted_session_detected: { ...ids, turn_id: 'text' },
  turn_waiting: { ...ids, turn_id: 'text', waiting_for: 'text' },
} as const satisfies Record<string, Record<string, FieldKind>>;

export type SessionEventType = keyof typeof SESSION_EVENT_FIELDS;

type FieldType<K> = K extends 'text'
  ? string
  : K extends 'text?'
    ? string | null
    : K extends 'int'
      ? number
      : K extends 'bool'
        ? boolean
        : K extends 'usage'
          ? TokenUsage
          : K extends 'usage?'
            ? TokenUsage | null
            : unknown;

type Fields<T extends SessionEventType> = (typeof SESSION_EVENT_FIELDS)[T];

/**
 * One event of kind T. The kind and a non-empty `session_id` are always there; any other field
 * is present only when it had its declared type, so a reader supplies its own fallback.
 */
export type SessionEventOf<T extends SessionEventType> = { type: T; session_id: string } & {
  [F in Exclude<keyof Fields<T>, 'session_id'>]?: FieldType<Fields<T>[F]>;
};

export type SessionEvent = { [T in SessionEventType]: SessionEventOf<T> }[SessionEventType];

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);

function readUsage(v: unknown): TokenUsage | undefined {
  if (!isObject(v)) return undefined;
  const n = (x: unknown) => (typeof x === 'number' && Number.isFinite(x) ? x : null);
  return { input_tokens: n(v.input_tokens) ?? 0, output_tokens: n(v.output_tokens) ?? 0, latency_ms: n(v.latency_ms) };
}

function readField(kind: FieldKind, v: unknown): { ok: true; value: unknown } | { ok: false } {
  const optional = kind.endsWith('?');
  if (optional && v === null) return { ok: true, value: null };
  switch (kind) {
    case 'text':
    case 'text?':
      return typeof v === 'string' ? { ok: true, value: v } : { ok: false };
    case 'int':
      return typeof v === 'number' && Number.isFinite(v) ? { ok: true, value: v } : { ok: false };
    case 'bool':
      return typeof v === 'boolean' ? { ok: true, value: v } : { ok: false };
    case 'usage':
    case 'usage?': {
      const usage = readUsage(v);
      return usage ? { ok: true, value: usage } : { ok: false };
    }
    case 'json':
      return v === undefined ? { ok: false } : { ok: true, value: v };
  }
}

/** The typed event of a raw payload; null for an unknown kind or a missing session id. */
export function decodeSessionEvent(raw: unknown): SessionEvent | null {
  if (!isObject(raw) || typeof raw.type !== 'string' || !Object.hasOwn(SESSION_EVENT_FIELDS, raw.type)) return null;
  if (typeof raw.session_id !== 'string' || raw.session_id === '') return null;
  const type = raw.type as SessionEventType;
  const event: Record<string, unknown> = { type };
  for (const [name, kind] of Object.entries(SESSION_EVENT_FIELDS[type]) as Array<[string, FieldKind]>) {
    const read = readField(kind, raw[name]);
    if (read.ok) event[name] = read.value;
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
