// The hand-over from the lock screen to the main layout in the real GTK window, on a private Xvfb
// display with openbox: a tooltip on the lock screen is the page's own, with its words (the
// toolkit's came out as an empty black box there); the set-up form is filled from the keyboard, the
// window grows from its login size to its main size while the logo flies, the window's body is
// never empty from the flight until the main layout is drawn (a machine under load takes seconds
// to build it): its main area always shows the form, the flying logo over "Opening Kestrune…" or
// the layout itself, and it stays there in the main layout (a close request then opens the close
// dialog; on the lock screen it would quit); maximised, the title bar shows the restore mark, and
// the native side tells the page each change. Started again, the unlock screen has the same
// tooltip (the app is locked then, and the page must still learn that a window hosts it), and the
// way in by the PIN keeps the body drawn as well. With the page's animation frames withheld (the
// interface served from a copy with a script that holds them during the hand-over), the form keeps
// its PIN dots and its dark button after Enter, the window is painted whole at its new size from
// the moment it grows, and Kestrune opens (the layout itself, past its outline) within the
// hand-over's limits. Screenshots of the
// tooltips, the flight, the build and the end are saved for a person to look at. Skipped without
// Xvfb and its tools.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { cpSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, test } from 'node:test';
import { AppProcess, newDataRoot } from './app-process.mjs';
import { assertCleanExit, invokeNative, screenshots, until } from './support.mjs';

const TOOLS = ['Xvfb', 'openbox', 'xdotool', 'wmctrl', 'xwd', 'xwdtopnm', 'pnmtopng'];
const missing = TOOLS.filter((tool) => {
  try {
    execFileSync('sh', ['-c', `command -v ${tool}`], { stdio: 'ignore' });
    return false;
  } catch {
    return true;
  }
});

let xvfb, wm, display, app, root;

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

/** The window's picture now, as {width, height, at(x, y) → [r, g, b]} with 8-bit samples; null when it cannot be taken. */
function grab(id) {
  let ppm;
  try {
    ppm = execFileSync('sh', ['-c', `xwd -id ${id} -silent | xwdtopnm 2>/dev/null`], { env: { ...process.env, DISPLAY: display }, maxBuffer: 64 << 20 });
  } catch {
    return null;
  }
  // "P6 <width> <height> <maxval>" and one blank, then the samples.
  const fields = [];
  let i = 0;
  while (fields.length < 4) {
    while (/\s/.test(String.fromCharCode(ppm[i]))) i++;
    const start = i;
    while (!/\s/.test(String.fromCharCode(ppm[i]))) i++;
    fields.push(ppm.subarray(start, i).toString());
  }
  const [, width, height, maxval] = fields.map((f, n) => (n === 0 ? f : Number(f)));
  const data = ppm.subarray(i + 1);
  const wide = maxval > 255;
  return {
    ppm,
    width,
    height,
    at(px, py) {
      const o = (py * width + px) * 3 * (wide ? 2 : 1);
      return wide ? [data[o], data[o + 2], data[o + 4]] : [data[o], data[o + 1], data[o + 2]];
    },
  };
}

function savePicture(picture, name) {
  try {
    writeFileSync(join(screenshots, name), execFileSync('pnmtopng', { input: picture.ppm, stdio: ['pipe', 'pipe', 'ignore'], maxBuffer: 64 << 20 }));
  } catch {
    // only for a person to look at
  }
}

const isWhite = ([r, g, b]) => r > 250 && g > 250 && b > 250;
const lum = ([r, g, b]) => (r + g + b) / 3;

/** The share of the body's points (below the title bar, every 10 px) drawn in anything but the page's bare white. */
function bodyDrawn(picture) {
  let drawn = 0;
  let all = 0;
  for (let py = 50; py < picture.height - 10; py += 10) {
    for (let px = 10; px < picture.width - 10; px += 10) {
      all++;
      if (!isWhite(picture.at(px, py))) drawn++;
    }
  }
  return drawn / all;
}

/**
 * How much is drawn in the window's main area (right of the sidebar once the window has its main
 * size, else the whole body below the title bar): the points, every 2 px, that stand out from the
 * area's most common colour. Words such as "Opening Kestrune…" give some dozens; a bare area none.
 */
function mainAreaInk(picture) {
  const left = picture.width >= 1100 ? 300 : 10;
  const points = [];
  const counts = new Map();
  for (let py = 50; py < picture.height - 10; py += 2) {
    for (let px = left; px < picture.width - 10; px += 2) {
      const rgb = picture.at(px, py);
      points.push(rgb);
      const key = ((rgb[0] >> 3) << 10) | ((rgb[1] >> 3) << 5) | (rgb[2] >> 3);
      counts.set(key, (counts.get(key) ?? 0) + 1);
    }
  }
  let common = 0;
  let most = -1;
  for (const [key, n] of counts) if (n > most) [common, most] = [key, n];
  const base = [(common >> 10) << 3, ((common >> 5) & 31) << 3, (common & 31) << 3];
  return points.filter((rgb) => Math.max(...rgb.map((v, i) => Math.abs(v - base[i]))) > 40).length;
}

/** Dark pixels where the main layout's title bar has its menus (its lock screen form has none). */
function menusDrawn(picture) {
  let dark = 0;
  for (let px = 232; px < 300; px++) for (let py = 12; py < 30; py++) if (lum(picture.at(px, py)) < 100) dark++;
  return dark;
}

/** Dark pixels where the main layout's sidebar lists its pages (the outline's sidebar is bare). */
function sidebarInk(picture) {
  let dark = 0;
  for (let px = 16; px < 200; px++) for (let py = 55; py < 460; py += 2) if (lum(picture.at(px, py)) < 110) dark++;
  return dark;
}

/** The dark pixels of `region` of `picture` as one string, to tell two drawings of a glyph apart. */
function glyph(picture, { left, top, width, height }) {
  let bits = '';
  for (let py = top; py < top + height; py++) for (let px = left; px < left + width; px++) bits += lum(picture.at(px, py)) < 128 ? '1' : '0';
  return bits;
}

const differing = (a, b) => [...a].filter((bit, i) => bit !== b[i]).length;

/** The native side's events, as the page hears them: [{event, payload}]. `stop()` ends the stream. */
async function listenToEvents() {
  const controller = new AbortController();
  const events = [];
  const res = await fetch(`${app.origin}/events`, { headers: { Authorization: `Bearer ${app.token}` }, signal: controller.signal });
  const reading = (async () => {
    const reader = res.body.getReader();
    const decoder = new TextDecoder();
    let buffer = '';
    try {
      for (;;) {
        const { value, done } = await reader.read();
        if (done) return;
        buffer += decoder.decode(value, { stream: true });
        for (let at = buffer.indexOf('\n\n'); at >= 0; at = buffer.indexOf('\n\n')) {
          const block = buffer.slice(0, at);
          buffer = buffer.slice(at + 2);
          const data = block
            .split('\n')
            .filter((l) => l.startsWith('data:'))
            .map((l) => l.slice(5).trim())
            .join('\n');
          if (data) events.push(JSON.parse(data));
        }
      }
    } catch {
      // ended by stop()
    }
  })();
  return {
    events,
    async stop() {
      controller.abort();
      await reading;
    },
  };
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

/**
 * Hovers the settings button of the lock screen's title bar until the page's own tooltip is drawn
 * below it: a dark box with the light strokes of its words. Answers the picture, the box and the
 * count of light points in it.
 */
async function lockTooltip(id) {
  const login = position(id);
  let nudge = 0;
  return until(
    'the tooltip',
    () => {
      // The pointer moves a pixel on each look: a page still loading hears only a pointer that moves.
      nudge = 1 - nudge;
      x(`xdotool mousemove ${login.x + 680 - 58 + nudge} ${login.y + 20}`);
      const picture = grab(id);
      if (!picture) return null;
      // The tooltip's dark box below the title bar, near the right edge, and the light strokes of its words inside.
      let box = null;
      for (let py = 42; py < 110; py++) {
        for (let px = 480; px < 680; px++) {
          if (lum(picture.at(px, py)) >= 60) continue;
          box = box ? { left: Math.min(box.left, px), right: Math.max(box.right, px), top: Math.min(box.top, py), bottom: Math.max(box.bottom, py) } : { left: px, right: px, top: py, bottom: py };
        }
      }
      if (!box || box.right - box.left < 16 || box.bottom - box.top < 10) return null;
      let light = 0;
      for (let py = box.top + 2; py < box.bottom - 1; py++) for (let px = box.left + 2; px < box.right - 1; px++) if (lum(picture.at(px, py)) > 160) light++;
      return { picture, box, light };
    },
    30000,
    { intervalMs: 700 },
  );
}

/**
 * Pictures of the window from the Enter that opens the lock until the main layout has been drawn
 * for a while: every one shows something in the body (never the bare white a body waiting for its
 * layout showed) and in its main area (the form, the flying logo over the layout's outline and its
 * words, the layout; never an empty area). `name` prefixes the pictures saved for a person.
 */
async function watchEntry(id, entered, name) {
  const frames = [];
  let mainSince = null;
  let saved = 0;
  while (Date.now() - entered < 40000) {
    const picture = grab(id);
    const t = Date.now() - entered;
    if (picture) {
      const frame = {
        t,
        width: picture.width,
        body: Number(bodyDrawn(picture).toFixed(4)),
        main: mainAreaInk(picture),
        menus: picture.width === 1280 ? menusDrawn(picture) : 0,
      };
      frames.push(frame);
      const firstMain = mainSince === null && frame.menus > 40;
      if (firstMain) mainSince = t;
      // For a person to look at: the flight, the build, the layout's first frame, and any bare one.
      if (frame.body < 0.002 || frame.main < 30 || firstMain || (saved < 3 && frames.length % 4 === 1)) {
        savePicture(picture, `${name}-frame-${t}.png`);
        saved++;
      }
    }
    // The layout's reveal ends within a few seconds of its first frame, on a loaded machine too.
    if (mainSince !== null && t - mainSince > 4000) break;
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.ok(mainSince !== null, `the main layout was drawn (${JSON.stringify(frames)})`);
  const bare = frames.filter((f) => f.body < 0.002);
  assert.deepEqual(bare, [], `the body was bare in ${bare.length} of ${frames.length} pictures: ${JSON.stringify(frames)}`);
  const empty = frames.filter((f) => f.main < 30);
  assert.deepEqual(empty, [], `the main area was empty in ${empty.length} of ${frames.length} pictures: ${JSON.stringify(frames)}`);
  return frames;
}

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
  // A data root of the file's own: the second test starts the app again on it.
  root = newDataRoot('kestrune-entry-window-');
  app = await startWindowApp();
});

const startWindowApp = () => AppProcess.start({ root, env: { DISPLAY: display, KESTRUNE_HEADLESS: '0', NO_AT_BRIDGE: '1' } });

after(async () => {
  // The app's end is checked once the window manager and the display are gone too.
  const end = app ? await app.stop().then((exit) => ({ exit }), (crash) => ({ crash })) : null;
  if (root) rmSync(root, { recursive: true, force: true });
  for (const child of [wm, xvfb]) {
    if (child && child.exitCode === null) {
      const gone = new Promise((r) => child.on('exit', r));
      child.kill('SIGTERM');
      await gone;
    }
  }
  if (end?.crash) throw end.crash;
  if (end) assertCleanExit(end.exit, app);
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

  // Hovering the settings button shows the page's own tooltip below it: a dark box with its words
  // drawn in it, not an empty one.
  const login = position(id);
  const tip = await lockTooltip(id);
  savePicture(tip.picture, 'entry-window-tooltip.png');
  assert.ok(tip.light >= 12, `the tooltip's words are drawn (${tip.light} light pixels in ${JSON.stringify(tip.box)})`);
  x(`xdotool mousemove ${login.x + 340} ${login.y + 300}`);

  x('xdotool type --delay 40 tester');
  x('xdotool key Tab');
  x('xdotool type --delay 40 2468');
  x('xdotool key Return');
  const entered = Date.now();

  // From the flight until the main layout is drawn, and for a while after, the body and its main
  // area are never empty.
  await watchEntry(id, entered, 'entry-window');
  assert.equal(await invokeNative(app, 'has_local_pin'), true);

  // Leaving flight mode keeps the size; the main layout asked for the same.
  await sized(id, 1280, 800, 5000);
  await shown('the main layout', id, { box: SIGNED_IN_BAR, colours: 4 });
  assert.deepEqual(geometry(id), { width: 1280, height: 800 });
  screenshot('entry-window-main.png');

  // A double click on the title bar's empty middle maximises the window, a second one restores it;
  // the native side says so each time, and the title bar's maximise button shows the restore mark
  // while maximised.
  const stream = await listenToEvents();
  const mark = (picture) => glyph(picture, { left: picture.width - 72, top: 6, width: 26, height: 28 });
  const normalMark = mark(grab(id));
  const at = position(id);
  x(`xdotool mousemove ${at.x + 640} ${at.y + 20} click --repeat 2 --delay 80 1`);
  await until('maximised by the double click', () => maximized(id), 10000);
  await sized(id, 1600, 1000);
  await until('told maximised', () => stream.events.some((e) => e.event === 'window-state' && e.payload?.maximized === true), 10000);
  const maximisedMark = await until('the restore mark drawn', () => {
    const picture = grab(id);
    return picture && picture.width === 1600 && differing(mark(picture), normalMark) > 12 ? mark(picture) : null;
  }, 10000);
  x(`xdotool mousemove ${at.x + 340} ${at.y + 300}`);
  // The page lays itself out at the new size: its window buttons move to the right edge.
  await shown('the page at the maximised size', id, { box: { x: 1480, y: 6, width: 120, height: 28 }, colours: 4 });
  screenshot('entry-window-maximised.png');
  const full = position(id);
  x(`xdotool mousemove ${full.x + 800} ${full.y + 20} click --repeat 2 --delay 80 1`);
  await until('restored by the double click', () => !maximized(id), 10000);
  await sized(id, 1280, 800);
  await until('told restored', () => stream.events.some((e) => e.event === 'window-state' && e.payload?.maximized === false), 10000);
  x(`xdotool mousemove ${full.x + 340} ${full.y + 300}`);
  await until('the maximise mark back', () => {
    const picture = grab(id);
    return picture && picture.width === 1280 && differing(mark(picture), normalMark) <= 4 && differing(mark(picture), maximisedMark) > 12;
  }, 10000);
  await stream.stop();

  // Signed in, a close request opens the close dialog; the lock screen would have quit.
  x(`wmctrl -i -c ${id}`);
  await new Promise((r) => setTimeout(r, 2000));
  assert.equal(app.child.exitCode, null, `the app quit:\n${app.output}`);
  assert.equal(windowId(), id);
  screenshot('entry-window-close-dialog.png');
});

test('started again, the unlock screen has its tooltip and the way in keeps the body drawn', { skip: missing.length ? `not installed: ${missing.join(', ')}` : false }, async (t) => {
  if (!app || app.output.includes('No window; running headless')) return t.skip('this kestrune build has no window module');
  const exit = await app.stop();
  assert.equal(exit.code, 0, `kestrune did not exit cleanly:\n${app.output}`);
  app = await startWindowApp();
  const id = await until('the window', () => windowId(), 30000);
  await sized(id, 680, 520);
  // The unlock form, with the account known: its PIN field has the keys.
  await shown('the unlock form', id);
  x(`xdotool windowactivate --sync ${id}`);

  const tip = await lockTooltip(id);
  savePicture(tip.picture, 'entry-window-unlock-tooltip.png');
  assert.ok(tip.light >= 12, `the tooltip's words are drawn (${tip.light} light pixels in ${JSON.stringify(tip.box)})`);
  const login = position(id);
  x(`xdotool mousemove ${login.x + 340} ${login.y + 300}`);

  x('xdotool type --delay 40 2468');
  x('xdotool key Return');
  await watchEntry(id, Date.now(), 'entry-window-unlock');
  await sized(id, 1280, 800, 5000);
  await shown('the main layout', id, { box: SIGNED_IN_BAR, colours: 4 });
  screenshot('entry-window-unlock-main.png');
});

// The interface the binary embeds, as the build left it (scripts/build writes it there).
const here = dirname(fileURLToPath(import.meta.url));
const builtUi = process.env.KESTRUNE_WEB_OUT || join(here, '..', 'dist');

// A test hook, never shipped: holds every animation frame the page asks for while the hand-over's
// mark is on the document (a machine too loaded to give the page frames, or a window it cannot
// draw), and shows a magenta square in the lower left corner while it holds any.
const HOLD_FRAMES = `(() => {
  const real = window.requestAnimationFrame.bind(window);
  const realCancel = window.cancelAnimationFrame.bind(window);
  const held = new Map();
  let next = 1e9;
  const marked = () => document.documentElement.hasAttribute('data-kestrune-entry');
  const flag = document.createElement('div');
  flag.style.cssText = 'position:fixed;left:0;bottom:0;width:6px;height:6px;background:#f0f;z-index:2147483647;display:none';
  const show = () => {
    flag.style.display = held.size ? 'block' : 'none';
    if (!flag.isConnected && document.body) document.body.appendChild(flag);
  };
  window.requestAnimationFrame = (cb) => {
    if (!marked()) return real(cb);
    held.set(++next, cb);
    show();
    return next;
  };
  window.cancelAnimationFrame = (id) => {
    if (!held.delete(id)) realCancel(id);
    show();
  };
  new MutationObserver(() => {
    if (marked()) return;
    const waiting = [...held.values()];
    held.clear();
    show();
    for (const cb of waiting) real(cb);
  }).observe(document.documentElement, { attributes: true, attributeFilter: ['data-kestrune-entry'] });
})();`;

/** A copy of the built interface whose page runs HOLD_FRAMES before its own scripts. */
function interfaceHoldingFrames() {
  const dir = mkdtempSync(join(tmpdir(), 'kestrune-held-frames-'));
  cpSync(builtUi, dir, { recursive: true });
  writeFileSync(join(dir, 'hold-frames.js'), HOLD_FRAMES);
  const index = readFileSync(join(dir, 'index.html'), 'utf8');
  assert.match(index, /<script type="module"/);
  writeFileSync(join(dir, 'index.html'), index.replace('<script type="module"', '<script src="/hold-frames.js"></script>\n    <script type="module"'));
  return dir;
}

const near = (a, b) => a.every((v, i) => Math.abs(v - b[i]) <= 8);

test('with the page given no frames, the form stays as entered, the grown window is painted whole and Kestrune opens within its limits', { skip: missing.length ? `not installed: ${missing.join(', ')}` : !existsSync(join(builtUi, 'index.html')) ? `no built interface in ${builtUi}` : false }, async (t) => {
  if (!app || app.output.includes('No window; running headless')) return t.skip('this kestrune build has no window module');
  assertCleanExit(await app.stop(), app);
  const ui = interfaceHoldingFrames();
  const heldRoot = newDataRoot('kestrune-entry-held-');
  try {
    app = await AppProcess.start({ root: heldRoot, env: { DISPLAY: display, KESTRUNE_HEADLESS: '0', NO_AT_BRIDGE: '1', KESTRUNE_WEB_DIR: ui } });
    const id = await until('the window', () => windowId(), 30000);
    await sized(id, 680, 520);
    await shown('the set-up form', id);
    x(`xdotool windowactivate --sync ${id}`);
    const login = grab(id);
    // The page's own background, low on the right, where the grown window shows only background.
    const background = login.at(660, 500);
    x('xdotool type --delay 40 tester');
    x('xdotool key Tab');
    x('xdotool type --delay 40 2468');
    const dots = (picture) => {
      let dark = 0;
      for (let py = 332; py < 349; py++) for (let px = 186; px < 240; px++) if (lum(picture.at(px, py)) < 110) dark++;
      return dark;
    };
    await until("the PIN's dots drawn", () => dots(grab(id)) > 20, 15000);
    x('xdotool key Return');
    const entered = Date.now();

    const frames = [];
    let outlineAt = null;
    let mainAt = null;
    let held = 0;
    let saved = 0;
    while (Date.now() - entered < 40000) {
      const picture = grab(id);
      const at = Date.now() - entered;
      if (picture) {
        const frame = { at, width: picture.width, menus: picture.width === 1280 ? menusDrawn(picture) : 0 };
        if (picture.width === 680) {
          // Still at the login size: the form as entered, its dots and its dark button.
          frame.dots = dots(picture);
          frame.button = Math.round(lum(picture.at(200, 400)));
        } else {
          // Grown: painted whole, the page's background where the stale corner left bare toolkit grey.
          frame.corner = picture.at(picture.width - 40, picture.height - 40);
          frame.painted = near(frame.corner, background);
        }
        frame.held = near(picture.at(2, picture.height - 3), [255, 0, 255]);
        if (frame.held) held++;
        if (picture.width === 1280) frame.sidebar = sidebarInk(picture);
        frames.push(frame);
        if (saved < 6 && frames.length % 3 === 1) {
          savePicture(picture, `entry-window-held-${at}.png`);
          saved++;
        }
        if (outlineAt === null && frame.menus > 40) {
          outlineAt = at;
          savePicture(picture, 'entry-window-held-outline.png');
        }
        // The layout itself (its sidebar's entries, which the outline has not), and the hand-over
        // over: the page's frames no longer held.
        if (frame.menus > 40 && frame.sidebar > 200 && !frame.held) {
          mainAt = at;
          savePicture(picture, 'entry-window-held-main.png');
          break;
        }
      }
      await new Promise((r) => setTimeout(r, 100));
    }
    const log = JSON.stringify(frames);
    assert.ok(held > 0, `the page's frames were held during the hand-over: ${log}`);
    assert.ok(outlineAt !== null, `the main window's outline was drawn: ${log}`);
    assert.ok(mainAt !== null, `the main layout was drawn and the hand-over ended: ${log}`);
    // Every wait of the hand-over has its limit (frames, fonts, the window's growth, the reveal):
    // without frames it goes on without the animation and the layout is in within seconds.
    assert.ok(mainAt < 15000, `the main layout in ${mainAt} ms: ${log}`);
    const login520 = frames.filter((f) => f.width === 680);
    assert.deepEqual(login520.filter((f) => f.dots <= 20 || f.button > 80), [], `the PIN kept and the button dark at the login size: ${log}`);
    assert.deepEqual(frames.filter((f) => f.width !== 680 && !f.painted), [], `the grown window painted whole: ${log}`);
  } finally {
    rmSync(ui, { recursive: true, force: true });
    const exit = await app.stop();
    rmSync(heldRoot, { recursive: true, force: true });
    assertCleanExit(exit, app);
    app = null;
  }
});
