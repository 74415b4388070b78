// Starts the real kestrune binary headless (the twin of the C++ test helper): temporary HOME and
// XDG folders, KESTRUNE_HEADLESS=1, KESTRUNE_PORT=0, waits for the address line, and ends the
// whole process group on stop(). A caller's own data root (kept on stop) lets a test restart the
// app on the same data, and on the same port so the page keeps its stored settings. With
// `ownGroup: false` the app stays in the caller's process group (a suite that ends its whole group
// when it is cut short), and stop() ends the app alone; the app ends its own children.
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));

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
      // Never leave a half-started process (or its group) behind.
      await app.stop();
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
    this.exited = new Promise((resolveExit) => child.on('exit', (code, signal) => resolveExit({ code, signal })));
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

  async stop() {
    if (this.child.exitCode === null && this.child.signalCode === null) {
      const target = this.ownGroup ? -this.child.pid : this.child.pid;
      try {
        process.kill(target, 'SIGTERM');
      } catch {
        // already gone
      }
      const timer = setTimeout(() => {
        try {
          process.kill(target, 'SIGKILL');
        } catch {
          // already gone
        }
      }, 10000);
      await this.exited;
      clearTimeout(timer);
    }
    if (this.ownRoot) rmSync(this.root, { recursive: true, force: true });
    return this.exited;
  }
}
