// The terminal views on screen, for what a message attaches as terminal output: a terminal view
// registers a reader of its lines and marks itself used on input or focus; the most recently
// used one answers. A view unregisters when it closes.
type LineReader = () => readonly string[];

const views = new Map<string, LineReader>();
let order: string[] = [];

/** Registers (or replaces) a view's reader; it becomes the most recently used. */
export function registerTerminalView(id: string, read: LineReader): () => void {
  views.set(id, read);
  markTerminalViewUsed(id);
  return () => {
    views.delete(id);
    order = order.filter((v) => v !== id);
  };
}

export function markTerminalViewUsed(id: string): void {
  if (!views.has(id)) return;
  order = [...order.filter((v) => v !== id), id];
}

/** The last `count` lines of the most recently used view; null when no terminal is open. */
export function recentTerminalLines(count: number): string[] | null {
  const id = order[order.length - 1];
  const read = id ? views.get(id) : undefined;
  if (!read) return null;
  const lines = [...read()];
  while (lines.length > 0 && lines[lines.length - 1].trim() === '') lines.pop();
  return lines.slice(-count);
}
