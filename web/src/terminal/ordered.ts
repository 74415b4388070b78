// Calls to one shell session go out one at a time: concurrent requests may be served in any order,
// and keystrokes that overtake each other reach the shell scrambled. What comes while a call runs
// is merged (typed text joined, the newest size kept) and sent when it returns.
export function orderedSender<T>(send: (value: T) => Promise<unknown>, merge: (queued: T, next: T) => T): (value: T) => void {
  let queued: { value: T } | null = null;
  let running = false;
  const flush = () => {
    if (!queued) {
      running = false;
      return;
    }
    const { value } = queued;
    queued = null;
    running = true;
    // Failures are the caller's to ignore; the next value goes out either way.
    void send(value)
      .catch(() => undefined)
      .finally(flush);
  };
  return (value) => {
    queued = queued ? { value: merge(queued.value, value) } : { value };
    if (!running) flush();
  };
}
