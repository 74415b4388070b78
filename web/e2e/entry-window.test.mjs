// The hand-over from the lock screen to the main layout in the real GTK window, on a private Xvfb
// display with openbox: the set-up form is filled from the keyboard, the window grows from its
// login size to its main size while the logo flies, and it stays there in the main layout (a
// close request then opens the close dialog; on the lock screen it would quit). Screenshots of the
// flight and of the end are saved for a person to look at. Skipped without Xvfb and its tools.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { AppProcess } from './app-process.mjs';
import { invokeNative, screenshots, until } from './support.mjs';

const TOOLS = ['Xvfb', 'openbox', 'xdotool', 'wmctrl', 'xwd', 'xwdtopnm', 'pnmtopng'];
const missing = TOOLS.filter((tool) => {
  try {
    execFileSync('sh', ['-c', `command -v ${tool}`], { stdio: 'ignore' });
    return false;
  } catch {
    return true;
  }
});

let xvfb, wm, display, app;

const x = (command) => {
  try {
    return execFileSync('sh', ['-c', command], { env: { ...process.env, DISPLAY: display }, encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
  } catch {
    return '';
  }
};

function geometry(id) {
  const g = {};
  for (const line of x(`xdotool getwindowgeometry --shell ${id}`).split('\n')) {
    const [key, value] = line.split('=');
    if (value !== undefined) g[key] = Number(value);
  }
  return { width: g.WIDTH, height: g.HEIGHT };
}

function position(id) {
  const g = {};
  for (const line of x(`xdotool getwindowgeometry --shell ${id}`).split('\n')) {
    const [key, value] = line.split('=');
    if (value !== undefined) g[key] = Number(value);
  }
  return { x: g.X, y: g.Y };
}

const maximized = (id) => x(`xprop -id ${id} _NET_WM_STATE`).includes('_NET_WM_STATE_MAXIMIZED_HORZ');

function windowId() {
  const ids = x(`xdotool search --onlyvisible --pid ${app.child.pid}`).split('\n').filter(Boolean);
  return ids.find((id) => x(`xdotool getwindowname ${id}`).includes('Kestrune')) ?? null;
}

function screenshot(name) {
  x(`xwd -root -silent | xwdtopnm | pnmtopng > ${join(screenshots, name)}`);
}

const sized = (id, width, height, timeoutMs = 15000) =>
  until(`the window at ${width}×${height}`, () => {
    const g = geometry(id);
    return g.width === width && g.height === height;
  }, timeoutMs, { detail: () => ` (it is ${JSON.stringify(geometry(id))})` });

before(async () => {
  if (missing.length) return;
  // Xvfb names the display it took on descriptor 3.
  xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1600x1000x24', '-nolisten', 'tcp'], { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  display = await new Promise((resolve, reject) => {
    let text = '';
    xvfb.stdio[3].on('data', (d) => {
      text += d.toString();
      if (text.includes('\n')) resolve(`:${text.trim()}`);
    });
    xvfb.on('exit', () => reject(new Error('Xvfb did not start')));
  });
  wm = spawn('openbox', ['--sm-disable'], { env: { ...process.env, DISPLAY: display }, stdio: 'ignore' });
  await until('openbox', () => x('wmctrl -m') !== '');
  app = await AppProcess.start({ env: { DISPLAY: display, KESTRUNE_HEADLESS: '0', NO_AT_BRIDGE: '1' } });
});

after(async () => {
  await app?.stop();
  for (const child of [wm, xvfb]) {
    if (child && child.exitCode === null) {
      const gone = new Promise((r) => child.on('exit', r));
      child.kill('SIGTERM');
      await gone;
    }
  }
});

test('the window grows from the lock screen to the main layout while the logo flies', { skip: missing.length ? `not installed: ${missing.join(', ')}` : false }, async (t) => {
  // A build without its window module runs headless whatever the display.
  const headless = await until('the window or the headless notice', () => windowId() ?? (app.output.includes('No window; running headless') ? 'headless' : null), 30000);
  if (headless === 'headless') return t.skip('this kestrune build has no window module');
  const id = headless;
  await sized(id, 680, 520);
  // Give the page its first paint; the set-up form's account field has the focus.
  await new Promise((r) => setTimeout(r, 3000));
  assert.equal(await invokeNative(app, 'has_local_pin'), false);
  x(`xdotool windowactivate --sync ${id}`);
  x('xdotool type --delay 40 tester');
  x('xdotool key Tab');
  x('xdotool type --delay 40 2468');
  x('xdotool key Return');
  await until('the PIN stored', async () => (await invokeNative(app, 'has_local_pin')) === true, 15000);

  // The flight asks for the main size at once; the logo is on its way for 5.2 s.
  await sized(id, 1280, 800, 5000);
  await new Promise((r) => setTimeout(r, 1500));
  screenshot('entry-window-flight.png');
  await new Promise((r) => setTimeout(r, 7000));
  // Leaving flight mode keeps the size; the main layout asked for the same.
  assert.deepEqual(geometry(id), { width: 1280, height: 800 });
  screenshot('entry-window-main.png');

  // A double click on the title bar's empty middle maximises the window, a second one restores it.
  const at = position(id);
  x(`xdotool mousemove ${at.x + 640} ${at.y + 20} click --repeat 2 --delay 80 1`);
  await until('maximised by the double click', () => maximized(id), 10000);
  await sized(id, 1600, 1000);
  await new Promise((r) => setTimeout(r, 1000)); // the page lays itself out at the new size
  screenshot('entry-window-maximised.png');
  const full = position(id);
  x(`xdotool mousemove ${full.x + 800} ${full.y + 20} click --repeat 2 --delay 80 1`);
  await until('restored by the double click', () => !maximized(id), 10000);
  await sized(id, 1280, 800);

  // Signed in, a close request opens the close dialog; the lock screen would have quit.
  x(`wmctrl -i -c ${id}`);
  await new Promise((r) => setTimeout(r, 2000));
  assert.equal(app.child.exitCode, null, `the app quit:\n${app.output}`);
  assert.equal(windowId(), id);
  screenshot('entry-window-close-dialog.png');
});
