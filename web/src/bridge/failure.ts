// What failed, as the native side tells it beside a failure's text: a stable code and the values it
// carries (the provider's name, an HTTP status, seconds to wait, a path…). The page turns a code
// into a sentence of its language and never reads the text to learn what happened; the text stays
// the detail.
import { FAILURE_CODES } from './contract.gen';
import { fits, type TypeOf } from './records';

/**
 * Every code with the values it carries, in order, each in the records' grammar: generated from the
 * contract the native side writes from its table of codes (contract.gen.ts).
 */
export { FAILURE_CODES };

export type FailureCode = keyof typeof FAILURE_CODES;
type Values<C extends FailureCode> = (typeof FAILURE_CODES)[C];

/** A failure of one code as data: the code, its values (null where the native side did not know one). */
export interface FailureOf<C extends FailureCode> {
  code: C;
  values: { -readonly [V in keyof Values<C>]: TypeOf<Values<C>[V]> };
  /** For a sent message: whether it was stored before the call failed. */
  message_stored?: boolean;
}

/** A failure of any of the codes C (of every code by default), each with its own values. */
export type Failure<C extends FailureCode = FailureCode> = { [K in C]: FailureOf<K> }[C];

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);

/**
 * A failure as the native side writes it, or null for anything else: a known code with exactly its
 * values, each of its kind or null.
 */
export function readFailure(raw: unknown): Failure | null {
  if (!isObject(raw) || typeof raw.code !== 'string' || !isObject(raw.values)) return null;
  if (!Object.hasOwn(FAILURE_CODES, raw.code)) return null;
  const code = raw.code as FailureCode;
  const fields: Readonly<Record<string, string>> = FAILURE_CODES[code];
  const values = raw.values;
  if (Object.keys(values).length !== Object.keys(fields).length) return null;
  for (const [name, field] of Object.entries(fields)) {
    if (!Object.hasOwn(values, name) || !fits(field, values[name])) return null;
  }
  const failure = { code, values } as Failure;
  if (typeof raw.message_stored === 'boolean') failure.message_stored = raw.message_stored;
  return failure;
}

/**
 * A command that failed: `message` is the native side's text (the detail a person may open), and
 * `failure` what failed as data. Its string form is the text, as a failed call's rejection was.
 */
export class CommandFailure extends Error {
  constructor(
    message: string,
    readonly failure: Failure,
  ) {
    super(message);
    this.name = 'CommandFailure';
  }

  override toString(): string {
    return this.message;
  }
}

/** The failure an error carries: a failed command's, or a failure object itself. */
export function failureOf(error: unknown): Failure | null {
  if (error instanceof CommandFailure) return error.failure;
  return readFailure(error);
}
