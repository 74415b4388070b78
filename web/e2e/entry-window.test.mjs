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

/**
 * What the window shows: {width, height, rgb} (three bytes a pixel), or null when it cannot be
 * read. The page in the window cannot be asked what it shows, so its pixels tell.
 */
function windowImage(id) {
  let ppm;
  try {
    ppm = execFileSync('sh', ['-c', `xwd -id ${id} -silent | xwdtopnm`], { env: { ...process.env, DISPLAY: display }, stdio: ['ignore', 'pipe', 'ignore'], maxBuffer: 64 << 20 });
  } catch {
    return null;
  }
  // A binary portable pixmap: "P6", width, height and the largest value, each after white space.
  const fields = [];
  let at = 0;
  const space = () => [0x20, 0x09, 0x0a, 0x0d].includes(ppm[at]);
  while (fields.length < 4 && at < ppm.length) {
    while (space()) at++;
    const start = at;
    while (at < ppm.length && !space()) at++;
    fields.push(ppm.toString('latin1', start, at));
  }
  at++;
  if (fields[0] !== 'P6' || fields[3] !== '255') return null;
  return { width: Number(fields[1]), height: Number(fields[2]), rgb: ppm.subarray(at) };
}

/** The pixels of `box` ({x, y, width, height}) of an image as one string, and how many colours they have. */
function pixelsIn(image, box) {
  const rows = [];
  const colours = new Set();
  for (let y = box.y; y < Math.min(box.y + box.height, image.height); y++) {
    const row = image.rgb.subarray((y * image.width + box.x) * 3, (y * image.width + Math.min(box.x + box.width, image.width)) * 3);
    rows.push(row.toString('latin1'));
    for (let i = 0; i + 2 < row.length; i += 3) colours.add((row[i] << 16) | (row[i + 1] << 8) | row[i + 2]);
  }
  return { pixels: rows.join(''), colours: colours.size };
}

/**
 * Waits until `box` of the window (all of it without a box) shows more than `colours` colours
 * and the same pixels twice in a row, 300 ms apart: drawn, and no longer moving.
 */
async function shown(what, id, { box = null, colours = 20, timeoutMs = 30000 } = {}) {
  let last = null;
  await until(
    what,
    async () => {
      const image = windowImage(id);
      if (!image) return false;
      const now = pixelsIn(image, box ?? { x: 0, y: 0, width: image.width, height: image.height });
      const steady = now.colours > colours && last !== null && now.pixels === last;
      last = now.colours > colours ? now.pixels : null;
      return steady;
    },
    timeoutMs,
    { intervalMs: 300 },
  );
}

// The title bar between the brand and the window's buttons: empty on the lock screen and during
// the logo's flight, the navigation buttons and the menus once the main layout is in.
const SIGNED_IN_BAR = { x: 140, y: 6, width: 300, height: 28 };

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
  // Typed only once the set-up form is drawn (its account field has the focus): keys that come
  // before the page are lost.
  await shown('the set-up form', id);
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
  // The flight ends when it ends on a loaded machine: the main layout's title bar tells.
  await shown('the main layout', id, { box: SIGNED_IN_BAR, colours: 4 });
  // Leaving flight mode keeps the size; the main layout asked for the same.
  assert.deepEqual(geometry(id), { width: 1280, height: 800 });
  screenshot('entry-window-main.png');

  // A double click on the title bar's empty middle maximises the window, a second one restores it.
  const at = position(id);
  x(`xdotool mousemove ${at.x + 640} ${at.y + 20} click --repeat 2 --delay 80 1`);
  await until('maximised by the double click', () => maximized(id), 10000);
  await sized(id, 1600, 1000);
  // The page lays itself out at the new size: its window buttons move to the right edge.
  await shown('the page at the maximised size', id, { box: { x: 1480, y: 6, width: 120, height: 28 }, colours: 4 });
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
