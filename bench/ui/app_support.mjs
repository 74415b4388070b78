// Shared set-up of the session UI checks and the session bench: the real kestrune binary started
// headless in a data root that survives a restart (same root, same port, so the page keeps its
// stored settings), the lock gate passed, commands called the way the page calls them, and items
// written straight into the stopped app's store.
import { spawn, execFileSync } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { AppProcess } from '../../web/e2e/app-process.mjs';

const here = dirname(fileURLToPath(import.meta.url));
export const repoRoot = resolve(here, '..', '..');

export function binaryPath() {
  if (process.env.KESTRUNE_BIN) return resolve(process.env.KESTRUNE_BIN);
  return join(repoRoot, 'build', 'src', 'desktop', 'kestrune');
}

export function fakeProviderPath() {
  if (process.env.KESTRUNE_FAKE_PROVIDER) return resolve(process.env.KESTRUNE_FAKE_PROVIDER);
  return join(dirname(binaryPath()), '..', '..', 'tests', 'support', 'kestrune-fake-provider');
}

export function newRoot(prefix = 'kestrune-ui-') {
  const root = mkdtempSync(join(tmpdir(), prefix));
  for (const sub of ['home', 'data', 'run']) mkdirSync(join(root, sub), { recursive: true });
  return root;
}

/** Starts the binary in `root` (kept on stop); `port` 0 picks a free one. */
export async function startApp(root, { port = 0, env = {} } = {}) {
  const childEnv = { ...process.env };
  delete childEnv.DISPLAY;
  delete childEnv.WAYLAND_DISPLAY;
  Object.assign(childEnv, {
    HOME: join(root, 'home'),
    XDG_DATA_HOME: join(root, 'data'),
    XDG_RUNTIME_DIR: join(root, 'run'),
    KESTRUNE_HEADLESS: '1',
    KESTRUNE_PORT: String(port),
    NO_COLOR: '1',
    ...env,
  });
  const child = spawn(binaryPath(), [], { env: childEnv, detached: true, stdio: ['ignore', 'pipe', 'pipe'] });
  const app = new AppProcess(child, root);
  try {
    await app.waitForAddress(30000);
  } catch (error) {
    await stopApp(app);
    throw error;
  }
  return app;
}

/** Ends the app's process group and waits for its exit; the data root stays. */
export async function stopApp(app) {
  if (!app) return null;
  const child = app.child;
  if (child.exitCode === null && child.signalCode === null) {
    try {
      process.kill(-child.pid, 'SIGTERM');
    } catch {
      // already gone
    }
    const timer = setTimeout(() => {
      try {
        process.kill(-child.pid, 'SIGKILL');
      } catch {
        // already gone
      }
    }, 10000);
    await app.exited;
    clearTimeout(timer);
  }
  return app.exited;
}

export function removeRoot(root) {
  if (root) rmSync(root, { recursive: true, force: true });
}

/** Opens the page, answering the lock gate: sets a PIN on a fresh root, else unlocks with it. */
export async function signIn(page, address, { pin = '2468', language = 'en-US' } = {}) {
  await page.addInitScript((lang) => {
    if (!localStorage.getItem('kestrune.locale')) localStorage.setItem('kestrune.locale', lang);
  }, language);
  await page.goto(address);
  const gate = page.getByTestId('lock-screen');
  const main = page.getByTestId('main-layout');
  await Promise.race([gate.waitFor({ timeout: 20000 }), main.waitFor({ timeout: 20000 })]);
  if (await main.isVisible()) return;
  await page.getByTestId('account').fill('tester');
  await page.getByTestId('pin').fill(pin);
  await page.getByTestId('lock-submit').click();
  await main.waitFor({ timeout: 20000 });
}

/** Calls a command from the page (the cookie of the first load authorises it); throws its error text. */
export async function call(page, name, args = {}) {
  const out = await page.evaluate(
    async ([n, a]) => {
      const res = await fetch(`/invoke/${encodeURIComponent(n)}`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(a),
      });
      const text = await res.text();
      return { ok: res.ok, text };
    },
    [name, args],
  );
  const value = out.text === '' ? null : JSON.parse(out.text);
  if (!out.ok) throw new Error(`${name}: ${value?.error ?? out.text}`);
  return value;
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

/** Starts kestrune-fake-provider with a script; resolves to {port, base, stop, setScript}. */
export async function startFakeProvider(dir, script) {
  const scriptFile = join(dir, `provider-script-${randomUUID()}.json`);
  writeFileSync(scriptFile, JSON.stringify(script));
  const child = spawn(fakeProviderPath(), ['--port', '0', '--script', scriptFile, '--log', join(dir, 'provider.log')], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let out = '';
  const port = await new Promise((resolvePort, reject) => {
    const timer = setTimeout(() => reject(new Error(`fake provider gave no port: ${out}`)), 15000);
    child.stdout.on('data', (d) => {
      out += d.toString();
      const m = /^(\d+)\s*$/m.exec(out);
      if (m) {
        clearTimeout(timer);
        resolvePort(Number(m[1]));
      }
    });
    child.on('exit', () => reject(new Error(`fake provider exited: ${out}`)));
  });
  const base = `http://127.0.0.1:${port}`;
  const exited = new Promise((r) => child.on('exit', r));
  return {
    port,
    base,
    async setScript(next) {
      const res = await fetch(`${base}/__script`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(next) });
      if (!res.ok) throw new Error(`script refused: ${await res.text()}`);
    },
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      await exited;
    },
  };
}
