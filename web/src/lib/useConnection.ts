// The page's connection to the native side as React state: any screen that must hold still while
// Kestrune cannot be reached reads it here.
import { useSyncExternalStore } from 'react';
import { connection, type ConnectionState } from '../bridge';

export function useConnectionState(): ConnectionState {
  return useSyncExternalStore(connection.subscribe, () => connection.state());
}

/** Kestrune cannot be reached now (gone away, or restarted under the page). */
export function useConnectionLost(): boolean {
  const state = useConnectionState();
  return state === 'lost' || state === 'ended';
}
