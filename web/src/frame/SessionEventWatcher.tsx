// The frame's "session-event" watcher: the turn registry's running marks (the one place they are
// set from events) and refreshes of the cached session list. The session view keeps its own
// listener for the live timeline.
import { useEffect, useRef } from 'react';
import type { SessionEvent } from '../bridge/sessionEvent';
import { queryClient } from '../lib/queryClient';
import { useSessionEvents } from '../lib/useSubscription';
import { useTurnRegistry } from '../state/turnRegistry';

// The native title task may have named the session by then.
export const TITLE_REFRESH_DELAY_MS = 4000;

function refreshSessions(): void {
  void queryClient.invalidateQueries({ queryKey: ['sessions'] });
}

/** Applies one event; `schedule` runs a delayed refresh. */
export function watchSessionEvent(e: SessionEvent, schedule: (fn: () => void, ms: number) => void): void {
  const registry = useTurnRegistry.getState();
  switch (e.type) {
    case 'turn_started':
      registry.addRunning(e.session_id, { turnId: e.turn_id ?? '', title: '', startedAt: Date.now() });
      return;
    case 'session_updated':
      refreshSessions();
      return;
    case 'turn_completed':
    case 'turn_failed':
      registry.removeRunning(e.session_id);
      refreshSessions();
      if (e.type === 'turn_completed') schedule(refreshSessions, TITLE_REFRESH_DELAY_MS);
      return;
    default:
      return;
  }
}

export function SessionEventWatcher() {
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());
  useEffect(() => {
    const pending = timers.current;
    return () => {
      for (const id of pending) clearTimeout(id);
      pending.clear();
    };
  }, []);
  useSessionEvents((event) => {
    watchSessionEvent(event, (fn, ms) => {
      const id = setTimeout(() => {
        timers.current.delete(id);
        fn();
      }, ms);
      timers.current.add(id);
    });
  }, []);
  return null;
}
