// Set-up of the browser tests that keep their data across a restart (the UI bench uses it too):
// the real kestrune binary started headless in a data root that survives a restart (same root,
// same port, so the page keeps its stored settings), the lock gate passed, commands called the
// way the page calls them, and items written straight into the stopped app's store.
import { execFileSync } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { existsSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { AppProcess, newDataRoot } from './app-process.mjs';

// The lock gate, page commands and the fake provider are the browser tests' own helpers.
export { call, signIn, startFakeProvider } from './support.mjs';

export function newRoot(prefix = 'kestrune-ui-') {
  return newDataRoot(prefix);
}

/** Starts the binary in `root` (kept on stop); `port` 0 picks a free one. */
export function startApp(root, { port = 0, env = {} } = {}) {
  return AppProcess.start({ root, port, env });
}

/** Ends the app's process group and waits for its exit; the data root stays. */
export async function stopApp(app) {
  if (!app) return null;
  return app.stop();
}

export function removeRoot(root) {
  if (root) rmSync(root, { recursive: true, force: true });
}

/** The store file of a data root (the one SQLite database under the home folder's data root). */
export function databasePath(root) {
  const base = join(root, 'home', '.Kestrune');
  const found = [];
  const walk = (dir, depth) => {
    if (depth > 2 || !existsSync(dir)) return;
    for (const name of readdirSync(dir)) {
      const full = join(dir, name);
      if (statSync(full).isDirectory()) walk(full, depth + 1);
      else if (/\.(sqlite3?|db)$/.test(name)) found.push(full);
    }
  };
  walk(base, 0);
  if (found.length !== 1) throw new Error(`expected one database under ${base}, found: ${found.join(', ')}`);
  return found[0];
}

const sqlText = (v) => (v === null || v === undefined ? 'NULL' : typeof v === 'number' ? String(v) : `'${String(v).replaceAll("'", "''")}'`);

/**
 * Writes stored items into a thread of a stopped app: one completed turn, then the items in
 * order after the thread's last ordinal. `items` are {kind, role, status, content, turn?}; a
 * `turn` label groups items into turns. Returns the written records.
 */
export function insertItems(root, { sessionId, threadId }, items, { startMs = Date.UTC(2026, 0, 5, 9, 30) } = {}) {
  const db = databasePath(root);
  const turnIds = new Map();
  const lines = ['PRAGMA foreign_keys = ON;', 'BEGIN;'];
  const turnOrdinalBase = `(SELECT COALESCE(MAX(ordinal), 0) FROM turns WHERE thread_id = ${sqlText(threadId)})`;
  const itemOrdinalBase = Number(
    execFileSync('sqlite3', [db, `SELECT COALESCE(MAX(ordinal), 0) FROM items WHERE thread_id = ${sqlText(threadId)};`], { encoding: 'utf8' }).trim() || '0',
  );
  const written = [];
  items.forEach((it, i) => {
    const label = it.turn ?? 'default';
    if (!turnIds.has(label)) {
      const id = randomUUID();
      turnIds.set(label, id);
      lines.push(
        `INSERT INTO turns (id, thread_id, ordinal, status, started_at_ms, completed_at_ms, duration_ms) VALUES (${sqlText(id)}, ${sqlText(threadId)}, ${turnOrdinalBase} + 1, 'completed', ${startMs}, ${startMs + 1000}, 1000);`,
      );
    }
    const record = {
      id: randomUUID(),
      turn_id: turnIds.get(label),
      ordinal: itemOrdinalBase + i + 1,
      kind: it.kind,
      role: it.role ?? null,
      status: it.status ?? 'completed',
      content_json: typeof it.content === 'string' ? it.content : JSON.stringify(it.content ?? {}),
      created_at_ms: startMs + i * 1000,
    };
    lines.push(
      `INSERT INTO items (id, session_id, thread_id, turn_id, ordinal, kind, role, phase, status, content_json, created_at_ms, updated_at_ms) VALUES (${[
        record.id,
        sessionId,
        threadId,
        record.turn_id,
        record.ordinal,
        record.kind,
        record.role,
        'none',
        record.status,
        record.content_json,
        record.created_at_ms,
        record.created_at_ms + (it.durationMs ?? 0),
      ]
        .map(sqlText)
        .join(', ')});`,
    );
    written.push(record);
  });
  lines.push('COMMIT;');
  const file = join(root, 'seed.sql');
  writeFileSync(file, lines.join('\n'));
  execFileSync('sqlite3', [db, `.read ${file}`]);
  return { items: written, turns: [...turnIds.values()] };
}
