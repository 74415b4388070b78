// What the page benchmarks share: their numeric command-line options, the median of a run's
// figures, and set-up calls sent a batch at a time.
import { parseArgs } from 'node:util';
import { invokeNative } from '../../web/e2e/support.mjs';

/** The numeric options named in `defaults` (`--name N` on the command line), each its default when not given. */
export function numberOptions(defaults) {
  const options = Object.fromEntries(Object.entries(defaults).map(([name, value]) => [name, { type: 'string', default: String(value) }]));
  const { values } = parseArgs({ options });
  return Object.fromEntries(Object.keys(defaults).map((name) => [name, Number(values[name])]));
}

/** The median of `xs` (the upper one of an even count). */
export const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// Set-up calls in flight at once: enough to fill the store quickly, few enough for the bridge.
const IN_FLIGHT = 32;

/** Runs `fn` over `items`, `IN_FLIGHT` of them at a time. */
export async function inBatches(items, fn) {
  for (let i = 0; i < items.length; i += IN_FLIGHT) await Promise.all(items.slice(i, i + IN_FLIGHT).map(fn));
}

/** Makes `count` sessions titled "Session <n>" in `mode` over the app's bridge; their records in order. */
export async function makeSessions(app, count, mode) {
  const made = [];
  await inBatches([...Array(count).keys()], async (i) => {
    made[i] = await invokeNative(app, 'create_session', { input: { title: `Session ${i}`, mode } });
  });
  return made;
}
