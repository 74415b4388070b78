// How the store's concerns are put together: each slice gets the whole store's set and get (a
// change may touch another concern, as opening a file shows the inspector) and the key-value
// store its persisted fields are written to.
import type { StoreApi } from 'zustand';
import type { KeyValueStore } from '../lib/storage';
import type { UiState } from './store';

export interface SliceContext {
  set: StoreApi<UiState>['setState'];
  get: () => UiState;
  /** Writes (or with null removes) a persisted key. */
  write(key: string, value: string | null): void;
  kv?: KeyValueStore | null;
}
