// What the page benchmarks share: the median of a run's figures, and set-up calls sent a batch at a time.

/** The median of `xs` (the upper one of an even count). */
export const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// Set-up calls in flight at once: enough to fill the store quickly, few enough for the bridge.
const IN_FLIGHT = 32;

/** Runs `fn` over `items`, `IN_FLIGHT` of them at a time. */
export async function inBatches(items, fn) {
  for (let i = 0; i < items.length; i += IN_FLIGHT) await Promise.all(items.slice(i, i + IN_FLIGHT).map(fn));
}
