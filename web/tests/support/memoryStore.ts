import type { KeyValueStore } from '../../src/lib/storage';

/** What a memory store holds, plus a switch that makes writes throw the way a full browser storage does. */
export type MemoryStore = KeyValueStore & {
  data: Map<string, string>;
  /** `true` fails every write, a key fails the writes of that key only, `false` lets all writes through. */
  failWrites: boolean | string;
};

/** A key-value store in memory standing in for the page's local storage; `data` shows what it holds. */
export function memoryStore(initial: Record<string, string> = {}): MemoryStore {
  const data = new Map(Object.entries(initial));
  const store: MemoryStore = {
    data,
    failWrites: false,
    getItem: (k) => data.get(k) ?? null,
    setItem: (k, v) => {
      if (store.failWrites === true || store.failWrites === k) throw new Error('QuotaExceededError');
      data.set(k, v);
    },
    removeItem: (k) => void data.delete(k),
  };
  return store;
}
