// Set-up shared by the browser tests and the UI bench: the screenshot folder, the loopback fake
// provider, the lock gate, the record of bridge calls a page makes, waiting on a condition, and
// commands sent straight to the native side or through the page.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { kestruneBinary } from './app-process.mjs';
import { launchBrowser } from './browser.mjs';

const here = dirname(fileURLToPath(import.meta.url));

// ---- screenshots ----------------------------------------------------------------------------

export const screenshots = join(here, 'screenshots');
mkdirSync(screenshots, { recursive: true });

/** `shot('x')` saves screenshots/<prefix>-x.png of the page `currentPage()` returns. */
export function screenshotter(prefix, currentPage) {
  return (name) => currentPage().screenshot({ path: join(screenshots, `${prefix}-${name}.png`) });
}

// ---- waiting --------------------------------------------------------------------------------

/** Polls `check` until it gives a truthy value (returned); fails naming `what` after the timeout. */
export async function until(what, check, timeoutMs = 15000, { intervalMs = 50, detail = () => '' } = {}) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) assert.fail(`timed out waiting for ${what}${detail()}`);
    await new Promise((r) => setTimeout(r, intervalMs));
  }
}

// ---- bridge calls made by pages -------------------------------------------------------------

/**
 * Collects the page's command calls (from its /invoke requests) and its errors. `watch(page)`
 * starts recording a page; `console` lists the console message types counted as errors
 * (`labelConsole` prefixes them with the type); `expected(text)` excuses a console message the
 * test itself brought about, asked at the moment it arrives.
 */
export function bridgeRecorder({ console: consoleTypes = [], labelConsole = false, expected = () => false } = {}) {
  const calls = [];
  const errors = [];
  const called = (name) => calls.filter((c) => c.name === name);
  const names = () => `; calls: ${calls.map((c) => c.name).join(', ')}`;
  return {
    calls,
    errors,
    called,
    bodies: (name) => called(name).map((c) => JSON.parse(c.body || '{}')),
    watch(page) {
      page.on('pageerror', (e) => errors.push(String(e)));
      if (consoleTypes.length) {
        page.on('console', (m) => {
          if (consoleTypes.includes(m.type()) && !expected(m.text())) errors.push(labelConsole ? `${m.type()}: ${m.text()}` : m.text());
        });
      }
      page.on('request', (r) => {
        const m = /\/invoke\/([^?]+)/.exec(r.url());
        if (m) calls.push({ name: decodeURIComponent(m[1]), body: r.postData() });
      });
      return page;
    },
    /** `until` whose failure lists the calls seen so far. */
    until: (what, check, timeoutMs = 15000, options = {}) => until(what, check, timeoutMs, { ...options, detail: names }),
    /** Waits for a call of `name` that `predicate` accepts. */
    waitForCall: (name, predicate = () => true, timeoutMs = 15000) =>
      until(`a call of ${name}`, () => called(name).some(predicate), timeoutMs, { detail: names }),
  };
}

// ---- opening and closing a test file's parts -----------------------------------------------

/**
 * A fresh browser with one page that `bridge` records; `size` sets its viewport and `storage`
 * presets its localStorage before the first load. Resolves to {browser, page}.
 */
export async function openPage(bridge, { size = null, storage = null } = {}) {
  const browser = await launchBrowser();
  const page = bridge.watch(await browser.context.newPage());
  if (size) await page.setViewportSize(size);
  if (storage) await presetStorage(page, storage);
  return { browser, page };
}

/** The wide window most screens are checked in first. */
export const WIDE = { width: 1440, height: 900 };

// The page's NARROW_WIDTH: at this width and below the main layout takes its narrow form.
const NARROW_WIDTH = 980;

/**
 * Resizes the page and waits until the page has taken the new size in: its resize event is
 * dispatched with the next frame and the main layout (where shown) changes form in a render of its
 * own after that, so what is measured or clicked right after a resize may still be where the old
 * size had it, and a menu opened meanwhile would see the late resize event.
 */
export async function resizeWindow(page, size) {
  await page.setViewportSize(size);
  // Checked in animation frames, which run after their frame's resize event.
  await page.waitForFunction(
    ({ width, height, narrow }) => {
      const layout = document.querySelector('[data-testid=main-layout]');
      return innerWidth === width && innerHeight === height && (!layout || layout.classList.contains('narrow') === narrow);
    },
    { ...size, narrow: size.width <= NARROW_WIDTH },
    { polling: 'raf' },
  );
}

/**
 * Closes what a test file opened, in this order: the browser, the app, each of `stops` (anything
 * with stop(), or a function), then removes `folders`. Then the app's end is checked (a test that
 * stopped the app and let it go checked it there): a death by a signal always fails (its stop()
 * says so), an exit code other than 0 unless `cleanExit` is false; last, `errors` (the page errors
 * recorded) must be empty.
 */
export async function closeAll({ browser = null, app = null, cleanExit = true, stops = [], folders = [], errors = null }) {
  await browser?.close();
  const end = app ? await app.stop().then((exit) => ({ exit }), (crash) => ({ crash })) : {};
  for (const part of stops) await (typeof part === 'function' ? part() : part?.stop());
  for (const folder of folders) if (folder) rmSync(folder, { recursive: true, force: true });
  if (end.crash) throw end.crash;
  if (app && cleanExit) assertCleanExit(end.exit, app);
  if (errors) assert.deepEqual(errors, []);
}

// ---- the lock gate --------------------------------------------------------------------------

/** First start: opens `address`, waits for the set-up form and submits account and PIN. */
export async function setPin(page, address, { account = 'tester', pin = '2468', timeoutMs = 15000 } = {}) {
  await page.goto(address);
  await page.locator('[data-testid=lock-screen][data-mode=setup]').waitFor({ timeout: timeoutMs });
  await page.getByTestId('account').fill(account);
  await page.getByTestId('pin').fill(pin);
  await page.getByTestId('lock-submit').click();
}

/** Stores `entries` in the page's localStorage before its scripts run, keeping values already there. */
export function presetStorage(page, entries) {
  return page.addInitScript((all) => {
    for (const [key, value] of Object.entries(all)) {
      if (localStorage.getItem(key) === null) localStorage.setItem(key, value);
    }
  }, entries);
}

/** Opens the page, answering the lock gate: sets a PIN on a fresh root, else unlocks with it. */
export async function signIn(page, address, { pin = '2468', language = 'en-US' } = {}) {
  await presetStorage(page, { 'kestrune.locale': language });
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

/**
 * Runs `fn(page)` on a page of a browser of its own, signed in to `app` (set-up through the page's
 * own calls), then closes that browser; resolves to what `fn` gives.
 */
export async function withSignedInPage(bridge, app, fn) {
  const { browser, page } = await openPage(bridge);
  try {
    await signIn(page, app.address);
    return await fn(page);
  } finally {
    await browser.close();
  }
}

/**
 * A fresh browser whose profile has `workspacePath` chosen, signed in to `app` in `language` at
 * `size`, on the welcome page. Resolves to {browser, page}.
 */
export async function openOnWelcome(bridge, app, { language, size, workspacePath }) {
  const opened = await openPage(bridge, { size, storage: { 'kestrune.workspacePath': workspacePath } });
  await signIn(opened.page, app.address, { language });
  await opened.page.getByTestId('welcome-page').waitFor();
  return opened;
}

/**
 * Opens `app` in `page` signed in, in `language`, on the session `sessionId` of the workspace at
 * `workspacePath`; resolves to the locator of that session's view (not waited for).
 */
export async function openOnSession(page, app, { sessionId, workspacePath, language }) {
  await presetStorage(page, { 'kestrune.workspacePath': workspacePath });
  // The open session is the tab's own (session storage): the page opens on it.
  await page.addInitScript((id) => {
    if (sessionStorage.getItem('kestrune.activeSessionId') === null) sessionStorage.setItem('kestrune.activeSessionId', id);
  }, sessionId);
  await signIn(page, app.address, { language });
  return page.locator(`[data-testid=session-view][data-session-id="${sessionId}"]`);
}

/**
 * Waits for the file picker, goes to `folder` typed into its path field, and waits (with `wait`)
 * until the picker lists that folder: the path field shows what was typed at once, long before
 * the folder's rows arrive.
 */
export async function goToFolderInPicker(page, folder, wait = until) {
  const picker = page.getByTestId('file-picker');
  await picker.waitFor();
  // The first folder's listing may land in the middle of the typing (between the field's
  // selection and the text replacing it) and leave its path in front of what was typed: the text is
  // typed again until the field holds it.
  const field = page.getByTestId('picker-path');
  await wait(`${folder} typed in the picker`, async () => {
    if ((await field.inputValue()) !== folder) await field.fill(folder);
    return (await field.inputValue()) === folder;
  });
  await field.press('Enter');
  await wait(`${folder} listed in the picker`, async () =>
    picker.evaluate((el, f) => el.dataset.folder === f && el.getAttribute('aria-busy') !== 'true', folder),
  );
}

/** Chooses `folder` itself in the file picker once the picker lists it. */
export async function chooseFolderInPicker(page, folder, wait = until) {
  await goToFolderInPicker(page, folder, wait);
  await page.getByTestId('picker-confirm').click();
}

/** Makes `folder` the workspace through the welcome page's folder picker (the page must show it). */
export async function pickWorkspaceFolder(page, folder) {
  await page.getByTestId('welcome-project-row').click();
  await page.getByTestId('workspace-open-folder').click();
  await chooseFolderInPicker(page, folder);
  await page.getByTestId('file-picker').waitFor({ state: 'detached' });
}

// ---- commands -------------------------------------------------------------------------------

/** A command straight to the native side with the start-up token (set-up only; pages use the UI). */
export async function invokeNative(app, name, args = {}) {
  const res = await fetch(`${app.origin}/invoke/${encodeURIComponent(name)}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${app.token}` },
    body: JSON.stringify(args),
  });
  const body = await res.json();
  if (res.status !== 200) throw new Error(`${name}: ${JSON.stringify(body)}`);
  return body;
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

/**
 * Adds a provider on the loopback fake `provider` through the page's calls, with a model for each
 * of `models` ({model_key, display_name}); `protocol` 'anthropic' speaks its messages API, else the
 * OpenAI chat API. With `makeDefault` the first model becomes the default one. Resolves to the models.
 */
export async function addLoopbackModels(page, provider, models, { protocol = 'openai', makeDefault = false } = {}) {
  const anthropic = protocol === 'anthropic';
  const p = await call(page, 'create_provider', {
    input: {
      name: anthropic ? 'Claude loopback' : 'Loopback',
      protocol,
      base_url: anthropic ? provider.base : `${provider.base}/v1`,
      api_key: anthropic ? 'sk-ant-e2e' : 'sk-e2e',
      default_headers_json: '{}',
      timeout_ms: 30000,
      max_retries: 0,
    },
  });
  const created = [];
  for (const model of models) {
    const input = { provider_id: p.id, ...model, endpoint_mode: anthropic ? 'messages' : 'chat_completions' };
    created.push(await call(page, 'create_model', { input }));
  }
  if (makeDefault) await call(page, 'set_default_model', { modelId: created[0].id });
  return created;
}

/**
 * Through a signed-in page of its own: registers the workspace at `folder` and adds a loopback
 * provider on the fake `provider` whose model "loop" is the default one. Resolves to the workspace.
 */
export function setUpLoopbackProject(bridge, app, provider, folder) {
  return withSignedInPage(bridge, app, async (page) => {
    const workspace = await call(page, 'register_workspace', { rootPath: folder });
    await addLoopbackModels(page, provider, [{ model_key: 'loop', display_name: 'Loop' }], { makeDefault: true });
    return workspace;
  });
}

/** The exit of a stopped app must be a clean one. */
export function assertCleanExit(exit, app) {
  assert.equal(exit?.code, 0, `kestrune did not exit cleanly (exit code ${exit?.code}, signal ${exit?.signal}):\n${app?.output}`);
}

// ---- the loopback fake provider -------------------------------------------------------------

/** The path of the OpenAI chat API. */
export const chatPath = '/v1/chat/completions';

/** One event of an OpenAI chat stream carrying `delta`; `finish` ends the choice. */
export function chatChunk(delta, finish = null, id = 's') {
  return { data: { id, object: 'chat.completion.chunk', choices: [{ index: 0, delta, finish_reason: finish }] } };
}

/** The events of a streamed answer of `words`, each `delayMs` after the last, then 'stop' and [DONE]. */
export function chatAnswer(words, delayMs = 0, id = 's') {
  const chunk = (delta, finish = null) => chatChunk(delta, finish, id);
  return [...words.map((w) => ({ ...chunk({ content: w }), delay_ms: delayMs })), chunk({}, 'stop'), { data: '[DONE]' }];
}

export const streamsDir = resolve(here, '..', '..', 'tests', 'support', 'streams');

// KESTRUNE_FAKE_PROVIDER, else beside the app binary's build folder:
// build-x/src/desktop/kestrune → build-x/tests/support/kestrune-fake-provider
export function fakeProviderBinary() {
  const bin = kestruneBinary();
  const path = process.env.KESTRUNE_FAKE_PROVIDER
    ? resolve(process.env.KESTRUNE_FAKE_PROVIDER)
    : bin && join(dirname(bin), '..', '..', 'tests', 'support', 'kestrune-fake-provider');
  if (!path || !existsSync(path)) throw new Error(`kestrune-fake-provider not found${path ? ` at ${path}` : ''} (set KESTRUNE_FAKE_PROVIDER)`);
  return path;
}

// KESTRUNE_FAKE_LLAMA_SERVER, else beside the fake provider.
export function fakeLlamaServer() {
  if (process.env.KESTRUNE_FAKE_LLAMA_SERVER) return resolve(process.env.KESTRUNE_FAKE_LLAMA_SERVER);
  return join(dirname(fakeProviderBinary()), 'kestrune-fake-llama-server');
}

/** A llama.cpp release archive holding the fake server as build/bin/llama-server, made by tar in `dir`. */
export function runtimeArchive(dir) {
  const tree = join(dir, 'tree');
  mkdirSync(join(tree, 'build', 'bin'), { recursive: true });
  copyFileSync(fakeLlamaServer(), join(tree, 'build', 'bin', 'llama-server'));
  const file = join(dir, 'runtime.tar.gz');
  execFileSync('tar', ['-czf', file, '-C', tree, 'build']);
  return readFileSync(file);
}

/**
 * Starts kestrune-fake-provider on a free port with `script`; its files go to `dir` (a temporary
 * folder, removed on stop, when none is given). `streams` is a folder of recorded streams.
 * Resolves to {port, base, log, requests(), setScript(next), stop()}.
 */
export async function startFakeProvider(dir, script, { streams = null, timeoutMs = 15000 } = {}) {
  const ownDir = !dir;
  const folder = dir ?? mkdtempSync(join(tmpdir(), 'kestrune-fake-'));
  const id = randomUUID();
  const scriptFile = join(folder, `provider-script-${id}.json`);
  writeFileSync(scriptFile, JSON.stringify(script));
  const log = join(folder, `provider-requests-${id}.jsonl`);
  const args = ['--port', '0', '--script', scriptFile, '--log', log];
  if (streams) args.push('--streams', streams);
  const child = spawn(fakeProviderBinary(), args, { stdio: ['ignore', 'pipe', 'pipe'] });
  const exited = new Promise((r) => child.on('exit', r));
  let out = '';
  let port;
  try {
    port = await new Promise((resolvePort, reject) => {
      const timer = setTimeout(() => reject(new Error(`fake provider gave no port: ${out}`)), timeoutMs);
      child.stdout.on('data', (d) => {
        out += d.toString();
        const m = /^(\d+)\r?\n/.exec(out);
        if (m) {
          clearTimeout(timer);
          resolvePort(Number(m[1]));
        }
      });
      child.on('exit', () => {
        clearTimeout(timer);
        reject(new Error(`fake provider exited: ${out}`));
      });
    });
  } catch (error) {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
    await exited;
    if (ownDir) rmSync(folder, { recursive: true, force: true });
    throw error;
  }
  const base = `http://127.0.0.1:${port}`;
  return {
    child,
    port,
    base,
    log,
    /** The requests the provider has logged so far, oldest first. */
    requests() {
      if (!existsSync(log)) return [];
      return readFileSync(log, 'utf8')
        .split('\n')
        .filter(Boolean)
        .map((l) => JSON.parse(l));
    },
    async setScript(next) {
      const res = await fetch(`${base}/__script`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(next) });
      if (!res.ok) throw new Error(`script refused: ${await res.text()}`);
    },
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      await exited;
      if (ownDir) rmSync(folder, { recursive: true, force: true });
    },
  };
}

// ---- the sidebar's user menu ----------------------------------------------------------------

/** Opens the sidebar's user menu and, when given, one of its submenus. */
async function openUserMenu(page, submenu = null) {
  if (!(await page.getByTestId('user-menu').isVisible())) await page.getByTestId('user-menu-button').click();
  if (submenu && (await page.getByTestId(`user-menu-${submenu}`).getAttribute('aria-expanded')) !== 'true') {
    await page.getByTestId(`user-menu-${submenu}`).click();
  }
}

/** Chooses the interface language from the user menu. */
export async function chooseLanguage(page, code) {
  await openUserMenu(page, 'language');
  await page.getByTestId(`user-language-${code}`).click();
}

/** Chooses the theme ("light", "dark", "system") from the user menu. */
export async function chooseTheme(page, value) {
  await openUserMenu(page, 'theme');
  await page.getByTestId(`user-theme-${value}`).click();
}

export async function logOut(page) {
  await openUserMenu(page);
  await page.getByTestId('logout').click();
}

/**
 * Calls `fn({language, theme, width, height})` in both interface languages, both themes and both
 * window sizes (1440×900, 900×700), then returns to the light theme at 1440×900.
 */
export async function inEveryLook(page, fn) {
  for (const language of ['en-US', 'zh-CN']) {
    // The user menu sits in the sidebar, which a narrow window hides.
    await resizeWindow(page, WIDE);
    await chooseLanguage(page, language);
    for (const theme of ['light', 'dark']) {
      await resizeWindow(page, WIDE);
      await chooseTheme(page, theme);
      await page.keyboard.press('Escape');
      for (const [width, height] of [[1440, 900], [900, 700]]) {
        await resizeWindow(page, { width, height });
        await fn({ language, theme, width, height });
      }
    }
  }
  await resizeWindow(page, WIDE);
  await chooseTheme(page, 'light');
  await page.keyboard.press('Escape');
}
