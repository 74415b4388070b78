// Requests to open the session search of the sidebar (Ctrl+F, the Find menu items). The list may
// not be mounted when one comes (a collapsed sidebar, a closed drawer): it then takes the request
// when it mounts.
const listeners = new Set<() => void>();
let pending = false;

export function requestSessionSearch(): void {
  if (listeners.size === 0) {
    pending = true;
    return;
  }
  for (const listener of listeners) listener();
}

/** Calls `listener` for every request, and at once for one that waited; returns the unsubscribe. */
export function onSessionSearchRequest(listener: () => void): () => void {
  listeners.add(listener);
  if (pending) {
    pending = false;
    listener();
  }
  return () => {
    listeners.delete(listener);
  };
}
