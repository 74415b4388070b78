// A failed call to a model provider as a person reads it: what happened and what to do, in the
// interface's language, and whether the provider's settings are where it is fixed. The native
// texts name the failure in the system's own words ("provider error: network error: …",
// "authentication failed: 401: {…}", "provider circuit open: …"); they stay the detail, for
// whoever wants the provider's own words (the native side has masked the call's secrets in them).
import { translate } from './';

export type ProviderFailureKind = 'unreachable' | 'keyRefused' | 'rateLimited' | 'serverError' | 'circuitOpen' | 'timedOut';

export interface ProviderFailure {
  kind: ProviderFailureKind;
  /** One or two short sentences: what happened, what to do. */
  sentence: string;
  /** The fix is in the provider's settings (its address or its key). */
  settings: boolean;
  /** The native text, as the provider and the system worded it. */
  detail: string;
}

interface Reading {
  kind: ProviderFailureKind;
  values?: Record<string, string>;
  /** The sentence, when not the kind's own. */
  key?: string;
}

// Each failure may come after "provider error: " (a turn's failure) or alone (a model test's
// summary); the test's own line names only the kind: "provider request failed (network)".
const PREFIX = String.raw`^(?:provider error: )?`;
const READINGS: ReadonlyArray<readonly [RegExp, (m: RegExpExecArray) => Reading]> = [
  [
    /^provider circuit open: "(.*)" failed (\d+) times in a row; it will be tried again in (\d+) s/s,
    (m) => ({ kind: 'circuitOpen', values: { provider: m[1], count: m[2], seconds: m[3] } }),
  ],
  // The model's or the pool's own breaker names no provider and no wait.
  [/^(?:model|pool) circuit open: /, () => ({ kind: 'circuitOpen', key: 'providerPausedAfterFailures' })],
  [new RegExp(`${PREFIX}(?:network error: |provider request failed \\(network\\))`), () => ({ kind: 'unreachable' })],
  [new RegExp(`${PREFIX}(?:authentication failed: |credential not found: |provider request failed \\(authentication\\))`), () => ({ kind: 'keyRefused' })],
  [new RegExp(`${PREFIX}(?:rate limited: |provider request failed \\(rate_limit\\))`), () => ({ kind: 'rateLimited' })],
  [new RegExp(`${PREFIX}(?:server error \\(\\d+\\): |provider request failed \\(server\\))`), () => ({ kind: 'serverError' })],
  [new RegExp(`${PREFIX}(?:timeout after \\d+ ?ms|provider request failed \\(timeout\\))`), () => ({ kind: 'timedOut' })],
];

const SENTENCE_KEYS: Record<ProviderFailureKind, string> = {
  unreachable: 'providerUnreachable',
  keyRefused: 'providerKeyRefused',
  rateLimited: 'providerRateLimited',
  serverError: 'providerServerError',
  circuitOpen: 'providerCircuitOpen',
  timedOut: 'providerTimedOut',
};

/** Where the fix is the provider's address, key or time-out rather than waiting. */
const FIXED_IN_SETTINGS = new Set<ProviderFailureKind>(['unreachable', 'keyRefused', 'circuitOpen', 'timedOut']);

function read(text: string): Reading | null {
  for (const [pattern, reading] of READINGS) {
    const m = pattern.exec(text);
    if (m) return reading(m);
  }
  return null;
}

/**
 * The failure of a provider call told as sentences, or null when `texts` hold no provider
 * failure this page knows. The first text that reads as one decides; `provider` is the
 * provider's name where the caller knows it.
 */
export function providerFailure(texts: string | ReadonlyArray<string | null | undefined>, provider?: string | null): ProviderFailure | null {
  const list = (typeof texts === 'string' ? [texts] : texts).map((t) => (t ?? '').trim()).filter((t) => t !== '');
  for (const text of list) {
    const reading = read(text);
    if (!reading) continue;
    const name = reading.values?.provider || provider?.trim() || translate('providerFallbackName');
    return {
      kind: reading.kind,
      sentence: translate(reading.key ?? SENTENCE_KEYS[reading.kind], { ...reading.values, provider: name }),
      settings: FIXED_IN_SETTINGS.has(reading.kind),
      detail: list.filter((t) => !/^provider request failed \(\w+\)$/.test(t)).join('\n') || text,
    };
  }
  return null;
}
