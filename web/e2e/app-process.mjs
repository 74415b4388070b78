// Starts the real kestrune binary headless (the twin of the C++ test helper): temporary HOME and
// XDG folders, KESTRUNE_HEADLESS=1, KESTRUNE_PORT=0, waits for the address line, and ends the
// whole process group on stop(). A caller's own data root (kept on stop) lets a test restart the
// app on the same data, and on the same port so the page keeps its stored settings. With
// `ownGroup: false` the app stays in the caller's process group (a suite that ends its whole group
// when it is cut short), and stop() ends the app alone; the app ends its own children.
//
// An app that dies by a signal (SIGSEGV, SIGABRT, ... or the SIGKILL of a stop it did not answer)
// has crashed, whatever the test was about: stop() then fails, and under the browser tests' runner
// the death is written at once to the file's record of events (KESTRUNE_E2E_EVENTS), so the runner
// names the test in flight and fails the file even when the test itself never looks. Only a kill
// the test asks for through kill() is not a crash.
import { spawn } from 'node:child_process';
import { appendFileSync, existsSync, mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));

// How long stop() waits after SIGTERM before it kills the app.
const STOP_LIMIT_MS = 10000;

const ADDRESS_LINE = /Kestrune is running at (http:\/\/127\.0\.0\.1:(\d+)\/\?token=([0-9a-f]+))\n/;

// KESTRUNE_BIN, else the binary of the default build folder (what scripts/test builds).
export function kestruneBinary() {
  if (process.env.KESTRUNE_BIN) return resolve(process.env.KESTRUNE_BIN);
  const built = join(here, '..', '..', 'build', 'src', 'desktop', 'kestrune');
  return existsSync(built) ? built : null;
}

/** A temporary data root with the home, data and runtime folders the app is pointed at. */
export function newDataRoot(prefix = 'kestrune-e2e-') {
  const root = mkdtempSync(join(tmpdir(), prefix));
  for (const sub of ['home', 'data', 'run']) mkdirSync(join(root, sub), { recursive: true });
  return root;
}

export class AppProcess {
  static async start({ env = {}, timeoutMs = 30000, root = null, port = 0, ownGroup = true } = {}) {
    const bin = kestruneBinary();
    if (!bin) throw new Error('KESTRUNE_BIN is not set');
    const ownRoot = !root;
    if (ownRoot) root = newDataRoot('kestrune-e2e-');
    const childEnv = { ...process.env };
    // Headless by our own variable, never by an inherited display.
    delete childEnv.DISPLAY;
    delete childEnv.WAYLAND_DISPLAY;
    Object.assign(childEnv, {
      HOME: join(root, 'home'),
      XDG_DATA_HOME: join(root, 'data'),
      XDG_RUNTIME_DIR: join(root, 'run'),
      KESTRUNE_HEADLESS: '1',
      KESTRUNE_PORT: String(port),
      NO_COLOR: '1',
      // The model hub and the runtime releases sit on a loopback port nobody listens on unless a
      // test plays them: opening the local models asks the hub, and tests never leave the machine.
      KESTRUNE_HUB_URL: 'http://127.0.0.1:1',
      KESTRUNE_RELEASES_URL: 'http://127.0.0.1:1',
      ...env,
    });
    const child = spawn(bin, [], { env: childEnv, detached: ownGroup, stdio: ['ignore', 'pipe', 'pipe'] });
    const app = new AppProcess(child, root, ownRoot, ownGroup);
    try {
      await app.waitForAddress(timeoutMs);
    } catch (error) {
      // Never leave a half-started process (or its group) behind; a crash while it started is
      // told beside the error that ended the start.
      await app.stop().catch((crash) => {
        error.message += `\n${crash.message.split('\n')[0]}`;
      });
      throw error;
    }
    return app;
  }

  constructor(child, root, ownRoot = true, ownGroup = true) {
    this.child = child;
    this.ownGroup = ownGroup;
    this.root = root;
    this.ownRoot = ownRoot;
    this.output = '';
    // The signal a kill() or stop() sent, so that its end is told apart from a crash.
    this.sent = null;
    this.exited = new Promise((resolveExit) =>
      child.on('exit', (code, signal) => {
        const exit = { code, signal };
        const crash = this.crashOf(exit);
        if (crash) noteDeath(crash, signal);
        resolveExit(exit);
      }),
    );
    child.stdout.on('data', (d) => (this.output += d.toString()));
    child.stderr.on('data', (d) => (this.output += d.toString()));
  }

  waitForAddress(timeoutMs) {
    return new Promise((resolveStart, rejectStart) => {
      const timer = setTimeout(() => rejectStart(new Error(`no address line:\n${this.output}`)), timeoutMs);
      const check = () => {
        const m = ADDRESS_LINE.exec(this.output);
        if (m) {
          clearTimeout(timer);
          this.address = m[1];
          this.port = Number(m[2]);
          this.token = m[3];
          this.origin = `http://127.0.0.1:${this.port}`;
          resolveStart();
        }
      };
      this.child.stdout.on('data', check);
      this.exited.then(() => {
        clearTimeout(timer);
        rejectStart(new Error(`kestrune exited before its address line:\n${this.output}`));
      });
      check();
    });
  }

  /** What an exit tells of a crash: null for an exit with a code or a kill() of the test's own. */
  crashOf({ signal }) {
    if (!signal || (this.sent?.onPurpose && signal === this.sent.signal)) return null;
    if (signal === 'SIGKILL' && this.sent?.signal === 'SIGKILL') return `kestrune did not end within ${STOP_LIMIT_MS / 1000} s of SIGTERM and was killed`;
    return `kestrune died by ${signal}`;
  }

  send(signal) {
    try {
      process.kill(this.ownGroup ? -this.child.pid : this.child.pid, signal);
    } catch {
      // already gone
    }
  }

  /**
   * Ends the app by `signal` on purpose (a test of what follows a crash) and resolves to its
   * exit; that end is not a crash. The data root stays.
   */
  async kill(signal = 'SIGKILL') {
    if (this.child.exitCode === null && this.child.signalCode === null) {
      this.sent = { signal, onPurpose: true };
      this.send(signal);
    }
    return this.exited;
  }

  /**
   * Ends the app (SIGTERM, then SIGKILL after STOP_LIMIT_MS) and resolves to its exit
   * ({code, signal}); rejects when it died by a signal, now or before, that no kill() sent.
   */
  async stop() {
    if (this.child.exitCode === null && this.child.signalCode === null) {
      this.sent = { signal: 'SIGTERM' };
      this.send('SIGTERM');
      const timer = setTimeout(() => {
        this.sent = { signal: 'SIGKILL' };
        this.send('SIGKILL');
      }, STOP_LIMIT_MS);
      await this.exited;
      clearTimeout(timer);
    }
    if (this.ownRoot) rmSync(this.root, { recursive: true, force: true });
    const exit = await this.exited;
    const crash = this.crashOf(exit);
    if (crash) throw new Error(`${crash}:\n${this.output}`);
    return exit;
  }
}

/** Writes a crash of the app to the record of events the browser tests' runner reads. */
function noteDeath(crash, signal) {
  const events = process.env.KESTRUNE_E2E_EVENTS;
  if (!events) return;
  // One short append: the reporter appends its lines to the same file.
  appendFileSync(events, `${JSON.stringify({ kind: 'app died', signal, why: crash })}\n`);
}
