// The frame's "session-event" watcher: running marks of the turn registry and refreshes of the
// cached session list. The session view keeps its own listener for the live timeline.
import { useEffect } from 'react';
import { listen } from '../api';
import { queryClient } from '../lib/queryClient';
import { useTurnRegistry } from '../session/turnRegistry';

// The native title task may have named the session by then.
export const TITLE_REFRESH_DELAY_MS = 4000;

function refreshSessions(): void {
  void queryClient.invalidateQueries({ queryKey: ['sessions'] });
}

/** Applies one event; returns a timer to cancel when a delayed refresh was scheduled. */
export function watchSessionEvent(payload: unknown, schedule: (fn: () => void, ms: number) => void): void {
  const e = payload as { type?: unknown; session_id?: unknown; turn_id?: unknown; title?: unknown } | null;
  if (!e || typeof e.session_id !== 'string' || !e.session_id) return;
  const registry = useTurnRegistry.getState();
  switch (e.type) {
    case 'turn_started':
      registry.addRunning(e.session_id, {
        turnId: typeof e.turn_id === 'string' ? e.turn_id : '',
        title: typeof e.title === 'string' ? e.title : '',
        startedAt: Date.now(),
      });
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
  useEffect(() => {
    const timers = new Set<ReturnType<typeof setTimeout>>();
    const schedule = (fn: () => void, ms: number) => {
      const id = setTimeout(() => {
        timers.delete(id);
        fn();
      }, ms);
      timers.add(id);
    };
    let stop: (() => void) | null = null;
    let cancelled = false;
    listen('session-event', (payload) => watchSessionEvent(payload, schedule))
      .then((u) => (cancelled ? u() : (stop = u)))
      .catch(() => undefined);
    return () => {
      cancelled = true;
      stop?.();
      for (const id of timers) clearTimeout(id);
    };
  }, []);
  return null;
}
