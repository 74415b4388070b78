// Hooks over the bridge's subscriptions: attached while the component is mounted (and anew when
// a dependency changes), detached even when attaching finishes after the unmount.
import { useEffect, type DependencyList } from 'react';
import { listenSessionEvents, type SessionEvent } from '../bridge/sessionEvent';

export function useSubscription(subscribe: () => Promise<() => void>, deps: DependencyList): void {
  useEffect(() => {
    let stop: (() => void) | null = null;
    let gone = false;
    subscribe().then(
      (unsubscribe) => {
        if (gone) unsubscribe();
        else stop = unsubscribe;
      },
      () => undefined,
    );
    return () => {
      gone = true;
      stop?.();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, deps);
}

/** Calls `handler` with every decoded "session-event" while mounted. */
export function useSessionEvents(handler: (event: SessionEvent) => void, deps: DependencyList): void {
  useSubscription(() => listenSessionEvents(handler), deps);
}
