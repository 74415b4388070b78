// The page in WebKitGTK, the engine of the app's own window: a private Xvfb display, Debian's
// WebKitWebDriver driving its MiniBrowser there, spoken to over the W3C WebDriver protocol with
// plain fetch. Every process is started in the caller's process group (the suite's runner makes
// one for the whole run), so nothing outlives the run even when it is killed.
//
// WebDriver classic has no console log in WebKit, so a page collects its own uncaught errors,
// unhandled rejections and console.error calls in a list the tests read (`takeErrors()`). Pages
// load without waiting (page load strategy "none") and the list is set up as soon as the new
// document answers: before the app's module has arrived and compiled. An error thrown even
// earlier would leave the page without its lock gate, which the tests wait for.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';

/** WebDriver's codes of the keys the tests press. */
export const KEY = {
  Enter: '\uE007',
  Escape: '\uE00C',
  Tab: '\uE004',
  Backspace: '\uE003',
  Control: '\uE009',
  Shift: '\uE008',
  End: '\uE010',
  Home: '\uE011',
};

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** How long an element is waited for unless a step says otherwise: a loaded machine draws slowly. */
const WAIT_MS = 30000;

/** Polls `check` until it gives a truthy value (returned); fails naming `what` after the limit. */
export async function until(what, check, timeoutMs = 15000, detail = async () => '', intervalMs = 100) {
  const end = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      const value = await check();
      if (value) return value;
      last = null;
    } catch (error) {
      // A check that throws (an element replaced under it) is tried again until the limit.
      if (!(error instanceof TransientError)) throw error;
      last = error;
    }
    if (Date.now() > end) assert.fail(`timed out after ${timeoutMs} ms waiting for ${what}${last ? ` (last: ${last.message})` : ''}${await detail()}`);
    await sleep(intervalMs);
  }
}

/** An answer of the driver that a later try may not give (an element replaced or covered meanwhile). */
class TransientError extends Error {}
const TRANSIENT = new Set(['stale element reference', 'element click intercepted', 'element not interactable', 'no such element']);

// ---- the programs ---------------------------------------------------------------------------

/** The Debian packages the suite needs, by the program each one ships. */
const PACKAGES = { Xvfb: 'xvfb', WebKitWebDriver: 'webkit2gtk-driver', MiniBrowser: 'libwebkit2gtk-4.1-0' };

function onPath(program) {
  return spawnSync('sh', ['-c', `command -v ${program}`], { stdio: 'ignore' }).status === 0;
}

/** MiniBrowser ships beside the WebKitGTK library, outside PATH. */
export function miniBrowserPath() {
  if (process.env.KESTRUNE_MINIBROWSER) return existsSync(process.env.KESTRUNE_MINIBROWSER) ? process.env.KESTRUNE_MINIBROWSER : null;
  const arch = spawnSync('dpkg-architecture', ['-qDEB_HOST_MULTIARCH'], { encoding: 'utf8' }).stdout?.trim() || 'x86_64-linux-gnu';
  return [`/usr/lib/${arch}/webkit2gtk-4.1/MiniBrowser`, '/usr/libexec/webkit2gtk-4.1/MiniBrowser'].find((p) => existsSync(p)) ?? null;
}

/** What is missing to run the suite, as a sentence naming the packages; null when all is there. */
export function missingPrograms() {
  const missing = [];
  if (!onPath('Xvfb')) missing.push('Xvfb');
  if (!onPath('WebKitWebDriver')) missing.push('WebKitWebDriver');
  if (!miniBrowserPath()) missing.push('MiniBrowser');
  if (!missing.length) return null;
  return `not installed: ${missing.map((p) => `${p} (Debian package ${PACKAGES[p]})`).join(', ')}; scripts/setup installs them`;
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

/** Ends `child` with SIGTERM (SIGKILL after `graceMs`) and waits for it. */
async function end(child, graceMs = 5000) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const gone = new Promise((r) => child.once('exit', r));
  child.kill('SIGTERM');
  const timer = setTimeout(() => child.kill('SIGKILL'), graceMs);
  await gone;
  clearTimeout(timer);
}

// ---- the display and the driver -------------------------------------------------------------

/**
 * A private Xvfb display, WebKitWebDriver on a free loopback port and a folder for the browser's
 * own files (its cache and settings stay out of the user's home). Resolves to a `WebKit` whose
 * `open()` starts a MiniBrowser session and whose `stop()` ends everything.
 */
export async function startWebKit({ prefix = 'kestrune-webkit-', reducedMotion = false } = {}) {
  const missing = missingPrograms();
  if (missing) throw new Error(missing);
  const root = mkdtempSync(join(tmpdir(), prefix));
  const kit = new WebKit(root, { reducedMotion });
  try {
    await kit.startDisplay();
    await kit.startDriver();
  } catch (error) {
    await kit.stop();
    throw error;
  }
  return kit;
}

class WebKit {
  constructor(root, { reducedMotion }) {
    this.root = root;
    this.reducedMotion = reducedMotion;
    this.sessions = [];
    this.output = '';
  }

  async startDisplay() {
    // Xvfb names the display it took on descriptor 3; the screen is larger than any window here.
    this.xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1920x1200x24', '-nolisten', 'tcp'], { stdio: ['ignore', 'ignore', 'pipe', 'pipe'] });
    this.xvfb.stderr.on('data', (d) => (this.output += d.toString()));
    this.display = await new Promise((resolve, reject) => {
      let text = '';
      const timer = setTimeout(() => reject(new Error(`Xvfb named no display within 20 s: ${this.output}`)), 20000);
      this.xvfb.stdio[3].on('data', (d) => {
        text += d.toString();
        if (text.includes('\n')) {
          clearTimeout(timer);
          resolve(`:${text.trim()}`);
        }
      });
      this.xvfb.once('exit', (code, signal) => {
        clearTimeout(timer);
        reject(new Error(`Xvfb ended (${signal ?? code}) before naming its display: ${this.output}`));
      });
    });
  }

  async startDriver() {
    const home = join(this.root, 'browser');
    for (const sub of ['cache', 'config/gtk-3.0', 'data', 'run']) mkdirSync(join(home, sub), { recursive: true, mode: 0o700 });
    // With GTK's animations off WebKit tells the page that the user prefers reduced motion.
    writeFileSync(join(home, 'config', 'gtk-3.0', 'settings.ini'), `[Settings]\ngtk-enable-animations=${this.reducedMotion ? 'false' : 'true'}\n`);
    const env = {
      ...process.env,
      DISPLAY: this.display,
      XDG_CACHE_HOME: join(home, 'cache'),
      XDG_CONFIG_HOME: join(home, 'config'),
      XDG_DATA_HOME: join(home, 'data'),
      XDG_RUNTIME_DIR: join(home, 'run'),
      // No accessibility bus here.
      NO_AT_BRIDGE: '1',
    };
    delete env.WAYLAND_DISPLAY;
    for (let attempt = 0; ; attempt++) {
      const port = await freePort();
      this.driver = spawn('WebKitWebDriver', [`--port=${port}`, '--host=local'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
      this.driver.stdout.on('data', (d) => (this.output += d.toString()));
      this.driver.stderr.on('data', (d) => (this.output += d.toString()));
      this.base = `http://127.0.0.1:${port}`;
      const started = await this.waitForDriver();
      if (started) return;
      await end(this.driver);
      // The port was taken between our probe and the driver's bind: another one.
      if (attempt === 2) throw new Error(`WebKitWebDriver did not answer:\n${this.output}`);
    }
  }

  async waitForDriver() {
    const deadline = Date.now() + 20000;
    while (Date.now() < deadline) {
      if (this.driver.exitCode !== null) return false;
      try {
        const res = await fetch(`${this.base}/status`);
        if (res.ok) return true;
      } catch {
        // not listening yet
      }
      await sleep(100);
    }
    return false;
  }

  /**
   * Starts a MiniBrowser session whose page is `width`×`height` CSS pixels. Resolves to its `Page`.
   */
  async open({ width = 1440, height = 900 } = {}) {
    const body = {
      capabilities: {
        alwaysMatch: {
          browserName: 'MiniBrowser',
          // Navigation returns at once, so the error list is in place before the app's scripts run.
          pageLoadStrategy: 'none',
          'webkitgtk:browserOptions': { binary: miniBrowserPath(), args: ['--automation'] },
        },
      },
    };
    let value;
    try {
      value = await command(this.base, 'POST', '/session', body, 60000);
    } catch (error) {
      throw new Error(`${error.message}\n${this.output.slice(-2000)}`);
    }
    const page = new Page(this, value.sessionId);
    this.sessions.push(page);
    await page.setSize({ width, height });
    return page;
  }

  async stop() {
    for (const page of this.sessions) await page.close().catch(() => {});
    await end(this.driver);
    await end(this.xvfb);
    rmSync(this.root, { recursive: true, force: true });
  }
}

// ---- the protocol ---------------------------------------------------------------------------

/** One WebDriver command; its `value`, or an error carrying the driver's error code. */
async function command(base, method, path, body, timeoutMs = 30000) {
  let res;
  try {
    res = await fetch(`${base}${path}`, {
      method,
      headers: body === undefined ? {} : { 'Content-Type': 'application/json; charset=utf-8' },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(timeoutMs),
    });
  } catch (error) {
    throw new Error(`WebDriver ${method} ${path}: ${error.message}`);
  }
  const text = await res.text();
  let parsed;
  try {
    parsed = JSON.parse(text);
  } catch {
    throw new Error(`WebDriver ${method} ${path}: HTTP ${res.status}: ${text.slice(0, 300)}`);
  }
  const value = parsed?.value;
  if (res.ok) return value;
  const message = `WebDriver ${method} ${path}: ${value?.error}: ${value?.message}`;
  throw TRANSIENT.has(value?.error) ? new TransientError(message) : Object.assign(new Error(message), { code: value?.error });
}

/** Calls `fn` with `args` in the page: its source is sent, so it may use only what it is given. */
function scriptOf(fn) {
  return `return (${fn.toString()}).apply(null, arguments);`;
}

// Run in the page until a new document answers: in the document being left (or the blank one a
// window starts with) it says false; in the new one it sets up the list of the page's errors, from
// its first scripts on, and says true.
function takeNewDocument() {
  if (window.__kestruneLeaving || location.href === 'about:blank') return false;
  if (window.__kestruneErrors) return true;
  const list = [];
  window.__kestruneErrors = list;
  const text = (value) => (value instanceof Error ? `${value.name}: ${value.message}${value.stack ? `\n${value.stack}` : ''}` : String(value));
  window.addEventListener('error', (e) => list.push(`uncaught ${e.error ? text(e.error) : e.message} (${e.filename}:${e.lineno})`));
  window.addEventListener('unhandledrejection', (e) => list.push(`unhandled rejection: ${text(e.reason)}`));
  const original = console.error;
  console.error = function (...args) {
    list.push(`console.error: ${args.map(text).join(' ')}`);
    return original.apply(this, args);
  };
  return true;
}

// The first element of `css` that is shown (unless `shownOnly` is false) and, when `text` is given,
// whose text contains it; null when there is none.
function findShown(css, text, shownOnly) {
  for (const el of document.querySelectorAll(css)) {
    if (shownOnly) {
      const box = el.getBoundingClientRect();
      if (box.width === 0 || box.height === 0 || getComputedStyle(el).visibility === 'hidden') continue;
    }
    if (text !== null && !(el.innerText ?? el.textContent ?? '').includes(text)) continue;
    return el;
  }
  return null;
}

/** `[data-testid="id"]`: the page marks what tests reach by these. */
export const tid = (id) => `[data-testid="${id}"]`;

/**
 * One MiniBrowser window with its page. Elements are named by a CSS selector and, optionally, a
 * text they contain (`{text}`); every action waits for its element to be shown and tries again
 * while the page replaces or covers it.
 */
export class Page {
  constructor(kit, id) {
    this.kit = kit;
    this.path = `/session/${id}`;
    this.closed = false;
    // Errors of documents already left, not yet taken.
    this.earlier = [];
  }

  cmd(method, path, body, timeoutMs) {
    return command(this.kit.base, method, `${this.path}${path}`, body, timeoutMs);
  }

  /** Runs `fn(...args)` in the page and resolves to what it returns. */
  eval(fn, ...args) {
    return this.cmd('POST', '/execute/sync', { script: scriptOf(fn), args });
  }

  /** Sets the window so that the page itself is `width`×`height` (the browser's bar comes on top). */
  async setSize({ width, height }) {
    let rect = { width, height };
    for (let i = 0; i < 3; i++) {
      await this.cmd('POST', '/window/rect', rect);
      const inner = await until('the window at its new size', async () => {
        const got = await this.eval(() => [innerWidth, innerHeight]);
        return got[0] > 0 ? got : null;
      });
      if (inner[0] === width && inner[1] === height) return;
      rect = { width: rect.width + width - inner[0], height: rect.height + height - inner[1] };
    }
    const got = await this.eval(() => [innerWidth, innerHeight]);
    assert.deepEqual(got, [width, height], 'the page did not take the size asked for');
  }

  /** Navigates to `url`, sets up the error list in the new document and waits until it is loaded. */
  async goto(url) {
    await this.leaveDocument();
    await this.cmd('POST', '/url', { url });
    await this.settleNewDocument(url);
  }

  /** Loads the page again (the error list starts anew with the new document; read it first). */
  async reload() {
    await this.leaveDocument();
    await this.cmd('POST', '/refresh', {});
    await this.settleNewDocument('the reload');
  }

  // Keeps the errors of the document being left and marks it, so the next one is told apart.
  async leaveDocument() {
    const left = await this.eval(() => {
      window.__kestruneLeaving = true;
      return window.__kestruneErrors?.splice(0) ?? [];
    });
    this.earlier.push(...left);
  }

  async settleNewDocument(what) {
    // Looked at often: the app's bundle takes longer than this to arrive and compile.
    await until(`a new document for ${what}`, async () => {
      try {
        return await this.eval(takeNewDocument);
      } catch (error) {
        // Between two documents the driver may have no window to run in.
        if (/no such window|no such frame|javascript error/.test(error.message)) return false;
        throw error;
      }
    }, 30000, undefined, 10);
    await until(`${what} loaded`, () => this.eval(() => document.readyState === 'complete'), 60000);
  }

  /**
   * The page's errors (uncaught exceptions, unhandled rejections, console.error calls) since the
   * last call, in every document loaded meanwhile.
   */
  async takeErrors() {
    const now = await this.eval(() => window.__kestruneErrors?.splice(0) ?? ['the page has no error list: it was loaded again without the suite knowing']);
    return [...this.earlier.splice(0), ...now];
  }

  /** The element (a WebDriver reference) or null. */
  async find(css, { text = null, shown = true } = {}) {
    return this.eval(findShown, css, text, shown);
  }

  /** Waits until `css` is shown (or, with `gone`, until it is not) and resolves to its element. */
  waitFor(css, { text = null, timeoutMs = WAIT_MS, gone = false } = {}) {
    const what = `${css}${text !== null ? ` with "${text}"` : ''}${gone ? ' to leave' : ''}`;
    return until(what, async () => {
      const el = await this.find(css, { text });
      return gone ? el === null : el;
    }, timeoutMs, () => this.where());
  }

  /** Where the page is, for a failure's message: its main view and the texts of any toasts. */
  async where() {
    try {
      const state = await this.eval(() => ({
        page: document.querySelector('[data-testid="main-view"]')?.getAttribute('data-page') ?? null,
        toasts: [...document.querySelectorAll('[data-testid="toast"]')].map((t) => t.innerText),
        errors: window.__kestruneErrors ?? [],
      }));
      return `; page ${state.page}, toasts ${JSON.stringify(state.toasts)}, errors ${JSON.stringify(state.errors)}`;
    } catch {
      return '';
    }
  }

  /** Clicks `css` the way a mouse does (the driver sends the pointer events). */
  async click(css, options = {}) {
    await until(`a click on ${css}${options.text ? ` "${options.text}"` : ''}`, async () => {
      const el = await this.waitFor(css, options);
      await this.cmd('POST', `/element/${el[ELEMENT]}/click`, {});
      return true;
    }, options.timeoutMs ?? WAIT_MS);
  }

  /**
   * Types `text` key by key into the field `css` after emptying it, and types it again until the
   * field holds exactly `text`, as a user looks at what they typed. The driver's clear focuses the
   * field and leaves it again without an input event when it was empty already, so the page may
   * still fill it in between (a dialog showing its first folder) and the keys then land after that.
   */
  async fill(css, text, options = {}) {
    let held = null;
    await until(`typing into ${css}`, async () => {
      const el = await this.waitFor(css, options);
      await this.cmd('POST', `/element/${el[ELEMENT]}/clear`, {});
      if (text !== '') await this.cmd('POST', `/element/${el[ELEMENT]}/value`, { text });
      held = await this.eval((e) => e.value, el);
      return held === text;
    }, options.timeoutMs ?? WAIT_MS, async () => `; the field holds ${JSON.stringify(held)}`);
  }

  /** The value of the field `css`. */
  async value(css, options = {}) {
    const el = await this.waitFor(css, options);
    return this.eval((e) => e.value, el);
  }

  /** The shown text of `css`. */
  async text(css, options = {}) {
    const el = await this.waitFor(css, options);
    return this.eval((e) => e.innerText, el);
  }

  /** An attribute of the first `css` (shown or not); null when there is no such element. */
  attr(css, name) {
    return this.eval((c, n) => document.querySelector(c)?.getAttribute(n) ?? null, css, name);
  }

  /** How many `css` the page has, shown or not. */
  count(css) {
    return this.eval((c) => document.querySelectorAll(c).length, css);
  }

  /**
   * Presses keys on the focused element: each argument is a key (a `KEY` code or a character) or
   * an array of keys held together (a chord such as [KEY.Control, 's']); a longer string is typed.
   */
  async keys(...presses) {
    const actions = [];
    for (const press of presses) {
      if (Array.isArray(press)) {
        for (const k of press) actions.push({ type: 'keyDown', value: k });
        for (const k of [...press].reverse()) actions.push({ type: 'keyUp', value: k });
      } else {
        for (const k of press) actions.push({ type: 'keyDown', value: k }, { type: 'keyUp', value: k });
      }
    }
    await this.cmd('POST', '/actions', { actions: [{ type: 'key', id: 'keyboard', actions }] });
    await this.cmd('DELETE', '/actions');
  }

  /** Saves what the page shows as a PNG at `path`, once what it last changed has been painted. */
  async screenshot(path) {
    await this.cmd('POST', '/execute/async', {
      script: `const done = arguments[arguments.length - 1];
        const timer = setTimeout(() => done(false), 1000);
        requestAnimationFrame(() => requestAnimationFrame(() => { clearTimeout(timer); done(true); }));`,
      args: [],
    });
    const data = await this.cmd('GET', '/screenshot', undefined, 60000);
    writeFileSync(path, Buffer.from(data, 'base64'));
  }

  async close() {
    if (this.closed) return;
    this.closed = true;
    await this.cmd('DELETE', '', undefined, 20000);
  }
}
