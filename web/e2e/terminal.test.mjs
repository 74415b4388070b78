// Terminal views in the bottom dock and the inspector, in a real browser against the real binary
// running the user's shell: output the shell computes, exit, a window resize, a new folder, no
// folder, the inspector's menu and the dock's resize rules.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { AppProcess } from './app-process.mjs';
import { bridgeRecorder, invokeNative, pickWorkspaceFolder, screenshots, signIn, WIDE, closeAll, openPage } from './support.mjs';

let app, browser, page, proj, other;
const bridge = bridgeRecorder({ console: ['error'], labelConsole: true });
const { errors, bodies, until, waitForCall } = bridge;
const shot = (name) => page.screenshot({ path: join(screenshots, `terminal-${name}.png`) });
const dock = () => page.getByTestId('bottom-dock');
const screenText = (scope) => scope.getByTestId('terminal-screen').innerText();

before(async () => {
  app = await AppProcess.start({ env: { SHELL: '/bin/bash' } });
  const home = join(app.root, 'home');
  proj = join(home, 'proj');
  other = join(home, 'other');
  for (const d of [proj, other]) mkdirSync(d, { recursive: true });
  for (const d of [proj, other]) await invokeNative(app, 'register_workspace', { rootPath: d });
  ({ browser, page } = await openPage(bridge, { size: WIDE, storage: { 'kestrune.workspacePath': proj, 'kestrune.theme': 'light' } }));
  await signIn(page, app.address, { language: 'en-US' });
});

after(() => closeAll({ browser, app }));

/** Types a line into a terminal view and presses Enter. */
async function typeLine(scope, line) {
  await scope.getByTestId('terminal-screen').click();
  await page.keyboard.type(line);
  await page.keyboard.press('Enter');
}

test('the dock terminal runs the shell in the workspace folder, computes output and follows a resize', async () => {
  await page.getByTestId('launcher-terminal').click();
  await dock().waitFor();
  assert.equal(await dock().getByTestId('dock-tab').innerText(), proj);
  await until('the title', async () => (await dock().getByTestId('terminal-title').innerText()) === `bash — ${proj}`);
  const created = bodies('pty_create')[0];
  assert.equal(created.id, 'term-1');
  assert.equal(created.cwd, proj);
  assert.ok(created.cols > 20 && created.rows > 3, JSON.stringify(created));
  await typeLine(dock(), 'echo $((6*7))x; pwd');
  await until('the answer', async () => /42x/.test(await screenText(dock())) && (await screenText(dock())).includes(proj));
  assert.ok(bodies('pty_write').every((b) => b.id === 'term-1'));
  // Down to the dock's bottom edge the terminal's own surface shows: no strip of another colour
  // under its last row.
  const bottomColours = await dock().evaluate((el) => {
    const r = el.getBoundingClientRect();
    const colours = new Set();
    for (let y = r.bottom - 6; y < r.bottom; y++) {
      for (const x of [r.left + 40, r.left + r.width / 2, r.right - 40]) {
        const painted = document.elementsFromPoint(x, y).find((e) => getComputedStyle(e).backgroundColor !== 'rgba(0, 0, 0, 0)');
        colours.add(painted ? getComputedStyle(painted).backgroundColor : 'none');
      }
    }
    return [...colours];
  });
  const surface = await dock().getByTestId('terminal-screen').evaluate((el) => getComputedStyle(el).backgroundColor);
  assert.deepEqual(bottomColours, [surface]);
  await shot('dock-light');

  const resizes = bodies('pty_resize').length;
  await page.setViewportSize({ width: 1100, height: 800 });
  await waitForCall('pty_resize', () => bodies('pty_resize').length > resizes);
  const last = bodies('pty_resize').at(-1);
  assert.equal(last.id, 'term-1');
  assert.ok(last.cols < created.cols, `${last.cols} < ${created.cols}`);
  await page.setViewportSize({ width: 1440, height: 900 });
  assert.deepEqual(errors, []);
});

test('the dock resizes by keyboard and double-click and its plus keeps the terminal shown', async () => {
  const separator = page.getByTestId('separator-dock');
  await separator.focus();
  await page.keyboard.press('Home');
  await until('half the window', async () => Math.round((await dock().boundingBox()).height) === 450);
  await page.keyboard.press('End');
  await until('the least height', async () => Math.round((await dock().boundingBox()).height) === 120);
  await page.keyboard.press('ArrowUp');
  await until('16 more', async () => Math.round((await dock().boundingBox()).height) === 136);
  await separator.dblclick();
  await until('220 after a double-click', async () => Math.round((await dock().boundingBox()).height) === 220);
  await page.getByTestId('dock-new-terminal').click();
  assert.equal(await dock().isVisible(), true);
  assert.equal(bodies('pty_create').length, 1);
});

test('a new folder ends the session and starts one there; exit leaves the line and typing after it fails silently', async () => {
  await pickWorkspaceFolder(page, other);
  await waitForCall('pty_kill', (c) => JSON.parse(c.body).id === 'term-1');
  await waitForCall('pty_create', (c) => JSON.parse(c.body).id === 'term-2');
  assert.equal(bodies('pty_create').at(-1).cwd, other);
  await until('the new title', async () => (await dock().getByTestId('terminal-title').innerText()) === `bash — ${other}`);
  assert.equal(await dock().getByTestId('dock-tab').innerText(), other);

  await typeLine(dock(), 'exit');
  await until('the exit line', async () => (await screenText(dock())).includes('[process exited]'));
  const writes = bodies('pty_write').length;
  await dock().getByTestId('terminal-screen').click();
  await page.keyboard.type('z');
  await waitForCall('pty_write', () => bodies('pty_write').length > writes);
  await shot('dock-exited');

  // Without a folder the session starts where the native side chooses.
  await page.getByTestId('clear-folder').click();
  await waitForCall('pty_create', (c) => JSON.parse(c.body).id === 'term-3');
  assert.equal('cwd' in bodies('pty_create').at(-1), false);
  await until('the home title', async () => /^bash — /.test(await dock().getByTestId('terminal-title').innerText()));
  assert.equal(await dock().getByTestId('dock-tab').innerText(), join(app.root, 'home'));
  assert.deepEqual(errors, []);
});

test('the inspector terminal is a session of its own with copy, paste and clear; its colours follow the theme', async () => {
  await page.getByTestId('launcher-inspector').click();
  await page.getByTestId('inspector-tab-terminal').click();
  const inspector = page.getByTestId('inspector');
  await waitForCall('pty_create', (c) => JSON.parse(c.body).id === 'term-4');
  await until('its title', async () => /^bash — /.test(await inspector.getByTestId('terminal-title').innerText()));
  await typeLine(inspector, 'echo inspector-$((2+3))');
  await until('its answer', async () => (await screenText(inspector)).includes('inspector-5'));
  // The dock's session is untouched.
  assert.equal(bodies('pty_kill').some((b) => b.id === 'term-3'), false);

  await inspector.getByTestId('terminal-screen').click({ button: 'right' });
  await page.getByTestId('terminal-menu').waitFor();
  assert.equal(await page.getByTestId('terminal-copy').isDisabled(), true);
  await shot('inspector-menu');
  const writes = bodies('pty_write').length;
  await page.getByTestId('terminal-clear').click();
  await waitForCall('pty_write', (c) => JSON.parse(c.body).data === '\f' && bodies('pty_write').length > writes);

  await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: app.origin });
  await page.evaluate(() => navigator.clipboard.writeText('echo pasted-$((1+1))'));
  await inspector.getByTestId('terminal-screen').click({ button: 'right' });
  await page.getByTestId('terminal-paste').click();
  await waitForCall('pty_write', (c) => JSON.parse(c.body).data.includes('echo pasted-$((1+1))'));

  const foreground = () => inspector.locator('.xterm-rows').evaluate((el) => getComputedStyle(el).color);
  const light = await foreground();
  await page.evaluate(() => document.documentElement.classList.add('dark'));
  await until('dark colours', async () => (await foreground()) !== light);
  await shot('inspector-dark');
  assert.deepEqual(errors, []);
});
