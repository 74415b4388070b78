// The way in, in the real window (GTK and WebKitGTK on a private Xvfb display with openbox): the
// time from Enter on the unlock form to the main layout drawn (past the outline that stands for
// it), the CPU the page's web process spends meanwhile, and the pictures of the grown window that
// were not painted whole (a corner of the old frame on bare toolkit grey). Each round starts the
// app locked, types the PIN and watches the window's pixels. The rounds alternate between the
// interface as built ("free", --dist) and a copy of it whose page is given no animation frames
// during the hand-over ("held", a test hook), both served through KESTRUNE_WEB_DIR: the figure to
// read is held_over_free, the way in of a page the machine cannot give frames to over one it can,
// measured in the same run (an interface that waits for frames without a limit never opens held:
// its rounds end at --cap and are reported as such). With --baseline-bin and --baseline-dist (an
// earlier build and its web/dist), that build is measured the same way in the same run and each
// figure is also reported over its.
//
//   KESTRUNE_BIN=build/src/desktop/kestrune node bench/ui/entry_bench.mjs [--runs N] [--cap S] [--dist web/dist]
//       [--baseline-bin PATH --baseline-dist PATH]
import { execFileSync, spawn } from 'node:child_process';
import { cpSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { parseArgs } from 'node:util';
import { AppProcess, newDataRoot } from '../../web/e2e/app-process.mjs';
import { invokeNative } from '../../web/e2e/support.mjs';
import { median } from './bench-support.mjs';

const { values } = parseArgs({
  options: {
    runs: { type: 'string', default: '3' },
    cap: { type: 'string', default: '60' },
    dist: { type: 'string', default: 'web/dist' },
    'baseline-bin': { type: 'string' },
    'baseline-dist': { type: 'string' },
  },
});
const RUNS = Number(values.runs);
const CAP_MS = Number(values.cap) * 1000;
const PIN = '2468';

// The page's animation frames held while the hand-over's mark is on the document (as the
// real-window test's hook does).
const HOLD_FRAMES = `(() => {
  const real = window.requestAnimationFrame.bind(window);
  const realCancel = window.cancelAnimationFrame.bind(window);
  const held = new Map();
  let next = 1e9;
  const marked = () => document.documentElement.hasAttribute('data-kestrune-entry');
  window.requestAnimationFrame = (cb) => (marked() ? (held.set(++next, cb), next) : real(cb));
  window.cancelAnimationFrame = (id) => { if (!held.delete(id)) realCancel(id); };
  new MutationObserver(() => {
    if (marked()) return;
    const waiting = [...held.values()];
    held.clear();
    for (const cb of waiting) real(cb);
  }).observe(document.documentElement, { attributes: true, attributeFilter: ['data-kestrune-entry'] });
})();`;

function heldCopy(dist) {
  const dir = mkdtempSync(join(tmpdir(), 'kestrune-entry-bench-ui-'));
  cpSync(dist, dir, { recursive: true });
  writeFileSync(join(dir, 'hold-frames.js'), HOLD_FRAMES);
  const index = readFileSync(join(dir, 'index.html'), 'utf8');
  writeFileSync(join(dir, 'index.html'), index.replace('<script type="module"', '<script src="/hold-frames.js"></script>\n    <script type="module"'));
  return dir;
}

let display;
const x = (command) => {
  try {
    return execFileSync('sh', ['-c', command], { env: { ...process.env, DISPLAY: display }, encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
  } catch {
    return '';
  }
};
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** The window's picture as {width, height, at(x, y)}, or null. */
function grab(id) {
  let ppm;
  try {
    ppm = execFileSync('sh', ['-c', `xwd -id ${id} -silent | xwdtopnm 2>/dev/null`], { env: { ...process.env, DISPLAY: display }, maxBuffer: 64 << 20 });
  } catch {
    return null;
  }
  const fields = [];
  let i = 0;
  while (fields.length < 4) {
    while (/\s/.test(String.fromCharCode(ppm[i]))) i++;
    const start = i;
    while (!/\s/.test(String.fromCharCode(ppm[i]))) i++;
    fields.push(ppm.subarray(start, i).toString());
  }
  const [, width, height] = fields.map(Number);
  const data = ppm.subarray(i + 1);
  return { width, height, at: (px, py) => [0, 1, 2].map((c) => data[(py * width + px) * 3 + c]) };
}

const lum = ([r, g, b]) => (r + g + b) / 3;
const near = (a, b) => a.every((v, i) => Math.abs(v - b[i]) <= 8);

/** Dark pixels where the main window's title bar has its menus (the lock screen has none there). */
function menusDrawn(picture) {
  let dark = 0;
  for (let px = 232; px < 300; px++) for (let py = 12; py < 30; py++) if (lum(picture.at(px, py)) < 100) dark++;
  return dark > 40;
}

/** The main layout itself: dark pixels where its sidebar lists its pages (the outline's sidebar is bare). */
function layoutDrawn(picture) {
  let dark = 0;
  for (let px = 16; px < 200; px++) for (let py = 55; py < 460; py += 2) if (lum(picture.at(px, py)) < 110) dark++;
  return dark > 200;
}

/** CPU milliseconds (user and system) of the processes below `pid`, the app's web process among them. */
function childrenCpuMs(pid) {
  const tick = 1000 / Number(x('getconf CLK_TCK') || 100);
  let total = 0;
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    let stat;
    try {
      stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
    } catch {
      continue;
    }
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    if (Number(fields[1]) !== pid) continue;
    total += (Number(fields[11]) + Number(fields[12])) * tick;
  }
  return total;
}

async function startWindow(bin, root, webDir) {
  process.env.KESTRUNE_BIN = bin;
  const env = { DISPLAY: display, KESTRUNE_HEADLESS: '0', NO_AT_BRIDGE: '1' };
  if (webDir) env.KESTRUNE_WEB_DIR = webDir;
  const app = await AppProcess.start({ root, env });
  let id = null;
  for (let i = 0; i < 120 && !id; i++) {
    id = x(`xdotool search --onlyvisible --pid ${app.child.pid}`).split('\n').filter(Boolean)[0] ?? null;
    if (!id) await sleep(250);
  }
  if (!id) throw new Error(`no window:\n${app.output}`);
  return { app, id };
}

/** One way in: the app started locked, the PIN typed, Enter, until the main layout is drawn (not only its outline). */
async function oneEntry(bin, root, webDir) {
  const { app, id } = await startWindow(bin, root, webDir);
  try {
    // The unlock form drawn (its logo dark on the card), the page's background low on the right.
    let background = null;
    for (let i = 0; i < 240 && !background; i++) {
      const picture = grab(id);
      if (picture && picture.width === 680 && lum(picture.at(325, 105)) < 60) background = picture.at(660, 500);
      else await sleep(250);
    }
    if (!background) throw new Error('the unlock form was not drawn');
    x(`xdotool windowactivate --sync ${id}`);
    // The account field first (the PIN was set without the form, so no account is stored).
    x('xdotool type --delay 40 tester');
    x('xdotool key Tab');
    x(`xdotool type --delay 40 ${PIN}`);
    await sleep(500);
    const cpuBefore = childrenCpuMs(app.child.pid);
    x('xdotool key Return');
    const entered = Date.now();
    let mainMs = null;
    let unpainted = 0;
    while (Date.now() - entered < CAP_MS) {
      const picture = grab(id);
      if (picture) {
        if (picture.width > 680 && !near(picture.at(picture.width - 40, picture.height - 40), background) && !menusDrawn(picture)) unpainted++;
        if (picture.width === 1280 && menusDrawn(picture) && layoutDrawn(picture)) {
          mainMs = Date.now() - entered;
          break;
        }
      }
      await sleep(100);
    }
    return { mainMs, cpuMs: childrenCpuMs(app.child.pid) - cpuBefore, unpainted };
  } finally {
    await app.stop().catch(() => undefined);
  }
}

async function measure(bin, dist) {
  // The data root made by the binary measured on it, never by another build's (which may have
  // migrated its store past what this one reads).
  process.env.KESTRUNE_BIN = bin;
  const root = newDataRoot('kestrune-entry-bench-');
  const held = heldCopy(dist);
  try {
    // The PIN set once, through the bridge: every round after starts locked.
    const first = await AppProcess.start({ root });
    await invokeNative(first, 'set_local_pin', { hash: createPinDigest(PIN), salt: '' });
    await first.stop();
    const rounds = { free: [], held: [] };
    for (let r = 0; r < RUNS; r++) {
      // Both modes served from disk, the same files but for the hook.
      rounds.free.push(await oneEntry(bin, root, dist));
      rounds.held.push(await oneEntry(bin, root, held));
    }
    const fig = (list) => ({
      main_ms: median(list.map((e) => e.mainMs ?? CAP_MS)),
      opened: list.filter((e) => e.mainMs !== null).length,
      web_cpu_ms: Math.round(median(list.map((e) => e.cpuMs))),
      unpainted_pictures: list.reduce((n, e) => n + e.unpainted, 0),
    });
    return { free: fig(rounds.free), held: fig(rounds.held) };
  } finally {
    rmSync(held, { recursive: true, force: true });
    rmSync(root, { recursive: true, force: true });
  }
}

function createPinDigest(pin) {
  return execFileSync('sh', ['-c', `printf '%s' ':${pin}' | sha256sum | cut -d' ' -f1`], { encoding: 'utf8' }).trim();
}

const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1600x1000x24', '-nolisten', 'tcp'], { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
display = await new Promise((res) => {
  let text = '';
  xvfb.stdio[3].on('data', (d) => {
    text += d.toString();
    if (text.includes('\n')) res(`:${text.trim()}`);
  });
});
const wm = spawn('openbox', ['--sm-disable'], { env: { ...process.env, DISPLAY: display }, stdio: 'ignore' });
await sleep(1000);
try {
  const ours = await measure(resolve(process.env.KESTRUNE_BIN ?? 'build/src/desktop/kestrune'), resolve(values.dist));
  const out = {
    ours,
    held_over_free: Number((ours.held.main_ms / ours.free.main_ms).toFixed(2)),
  };
  if (values['baseline-bin'] && values['baseline-dist']) {
    const base = await measure(resolve(values['baseline-bin']), resolve(values['baseline-dist']));
    out.baseline = base;
    out.baseline_held_over_free = Number((base.held.main_ms / base.free.main_ms).toFixed(2));
    out.free_over_baseline = Number((ours.free.main_ms / base.free.main_ms).toFixed(2));
    out.held_over_baseline = Number((ours.held.main_ms / base.held.main_ms).toFixed(2));
    out.web_cpu_held_over_baseline = Number((ours.held.web_cpu_ms / Math.max(1, base.held.web_cpu_ms)).toFixed(2));
  }
  console.log(JSON.stringify(out, null, 2));
} finally {
  wm.kill('SIGTERM');
  xvfb.kill('SIGTERM');
}
