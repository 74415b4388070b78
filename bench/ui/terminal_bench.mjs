// The dock terminal under a flood, in Debian's chromium against the real binary running bash: about
// 50 MB of `base64` output (`head -c 37500000 /dev/urandom | base64`), timed from Enter until a
// marker printed after it shows in the emulator's rows, and the page's longest frame meanwhile
// (requestAnimationFrame gaps, and the longest task a PerformanceObserver saw). The baselines,
// round by round in the same run: the same command's output read straight from a bash child of
// node (MB/s), and the idle page's longest frame over as long a span as the flood took. Each round
// also says how many bytes the page's event stream carried and whether it reconnected meanwhile,
// and how many writes the emulator discarded (it refuses more once 50 MB wait unparsed), since
// output lost on the way would make the terminal look faster than it is; such a round is counted
// apart and left out of the medians.
//
//   KESTRUNE_BIN=build/src/desktop/kestrune node bench/ui/terminal_bench.mjs [--runs N] [--mb 50]
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { parseArgs } from 'node:util';
import { launchBrowser } from '../../web/e2e/browser.mjs';
import { newRoot, removeRoot, signIn, startApp, stopApp } from '../../web/e2e/app-support.mjs';
import { invokeNative } from '../../web/e2e/support.mjs';
import { median } from './bench-support.mjs';

const { values } = parseArgs({ options: { runs: { type: 'string', default: '3' }, mb: { type: 'string', default: '50' } } });
const RUNS = Number(values.runs);
// base64 writes 4 bytes per 3 read (plus a newline every 76), so 50 MB of output needs 37.5 MB of input.
const INPUT_BYTES = Math.round((Number(values.mb) * 1e6 * 3) / 4);
const COMMAND = `head -c ${INPUT_BYTES} /dev/urandom | base64`;
// Typed as an expression so the echoed command line never contains the marker itself.
const MARKER_LINE = 'echo END-$((6*7))-END';
const MARKER = 'END-42-END';

const mbps = (bytes, ms) => bytes / 1e6 / (ms / 1000);

/** The command's output read straight from a bash child: { bytes, ms }. */
function readFromShell() {
  return new Promise((resolve, reject) => {
    const started = process.hrtime.bigint();
    const child = spawn('bash', ['-c', COMMAND], { stdio: ['ignore', 'pipe', 'inherit'] });
    let bytes = 0;
    child.stdout.on('data', (chunk) => {
      bytes += chunk.length;
    });
    child.on('error', reject);
    child.on('close', (code) => {
      if (code !== 0) reject(new Error(`bash exited with ${code}`));
      else resolve({ bytes, ms: Number(process.hrtime.bigint() - started) / 1e6 });
    });
  });
}

/** Starts recording frame gaps and long tasks in the page; `marker` also ends the recording when it shows. */
function startWatch(page, marker) {
  return page.evaluate((m) => {
    const w = { frames: [], longestTask: 0, done: false, startedAt: performance.now(), endedAt: 0 };
    window.__watch = w;
    w.observer = new PerformanceObserver((list) => {
      for (const e of list.getEntries()) w.longestTask = Math.max(w.longestTask, e.duration);
    });
    try {
      w.observer.observe({ type: 'longtask' });
    } catch {
      // Long tasks are not observable here; the frame gaps still are.
    }
    const rows = document.querySelector('[data-testid=bottom-dock] .xterm-rows');
    let last = performance.now();
    const tick = (now) => {
      w.frames.push(now - last);
      last = now;
      if (m && rows.textContent.includes(m)) {
        w.done = true;
        w.endedAt = performance.now();
      }
      if (!w.done && !w.stop) requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  }, marker);
}

/** Ends the recording: { ms, longestFrame, longestTask, frames }. */
function stopWatch(page) {
  return page.evaluate(() => {
    const w = window.__watch;
    w.stop = true;
    w.observer.disconnect();
    const end = w.endedAt || performance.now();
    // The first gap runs from the set-up to the first frame, not between two frames.
    const gaps = w.frames.slice(1);
    return { ms: end - w.startedAt, longestFrame: gaps.length ? Math.max(...gaps) : 0, longestTask: w.longestTask, frames: gaps.length };
  });
}

const root = newRoot('kestrune-terminal-bench-');
let app;
let browser;
try {
  app = await startApp(root, { env: { SHELL: '/bin/bash' } });
  const proj = join(root, 'home', 'proj');
  mkdirSync(proj, { recursive: true });
  await invokeNative(app, 'register_workspace', { rootPath: proj });

  browser = await launchBrowser();
  const page = await browser.context.newPage();
  await page.addInitScript((p) => localStorage.setItem('kestrune.workspacePath', p), proj);
  // Bytes the page reads from its streams (the event stream nearly all of them), so a run that lost
  // output on the way shows it: the bridge closes a listener that falls too far behind, and the
  // page reconnects without what was queued.
  await page.addInitScript(() => {
    window.__streamBytes = 0;
    const read = ReadableStreamDefaultReader.prototype.read;
    ReadableStreamDefaultReader.prototype.read = function () {
      return read.call(this).then((r) => {
        if (r.value?.byteLength) window.__streamBytes += r.value.byteLength;
        return r;
      });
    };
  });
  // The emulator refuses writes once 50 MB wait unparsed; the page's listener then throws, and the
  // bridge client logs the failed listener.
  const discarded = [];
  const noteDiscard = (text) => {
    if (/discarded|listener of pty-output/i.test(text)) discarded.push(text);
  };
  page.on('pageerror', (e) => noteDiscard(String(e)));
  page.on('console', (m) => noteDiscard(m.text()));
  let eventStreams = 0;
  page.on('request', (r) => {
    if (r.url().includes('/events?')) eventStreams += 1;
  });
  await page.setViewportSize({ width: 1440, height: 900 });
  await signIn(page, app.address, { language: 'en-US' });
  await page.getByTestId('launcher-terminal').click();
  const dock = page.getByTestId('bottom-dock');
  const screen = dock.getByTestId('terminal-screen');
  await page.waitForFunction((p) => document.querySelector('[data-testid=bottom-dock] [data-testid=terminal-title]')?.textContent === `bash — ${p}`, proj, {
    timeout: 30000,
  });
  const typeLine = async (line) => {
    await screen.click();
    await page.keyboard.type(line);
    await page.keyboard.press('Enter');
  };
  // The shell answers before the flood starts, so its start-up is not timed.
  await typeLine('echo READY-$((1+1))');
  await page.waitForFunction(() => document.querySelector('[data-testid=bottom-dock] .xterm-rows')?.textContent.includes('READY-2'), null, { timeout: 30000 });

  const rounds = [];
  for (let run = 0; run < RUNS; run++) {
    const shell = await readFromShell();

    await typeLine('clear');
    // The whole line is typed first; the watch starts just before Enter sends it.
    await screen.click();
    // The shell touches a file when it is through, so a marker lost on the way ends the round too.
    const doneFile = join(root, `flood-${run}.done`);
    await page.keyboard.type(`${COMMAND}; ${MARKER_LINE}; : > ${doneFile}`);
    const streamsBefore = eventStreams;
    const discardsBefore = discarded.length;
    const bytesBefore = await page.evaluate(() => window.__streamBytes);
    await startWatch(page, MARKER);
    await page.keyboard.press('Enter');
    let quietSince = 0;
    let lastBytes = -1;
    const giveUp = Date.now() + 900000;
    for (;;) {
      await new Promise((r) => setTimeout(r, 200));
      if (Date.now() > giveUp) throw new Error('the shell never finished the flood');
      const { done, bytes } = await page.evaluate(() => ({ done: window.__watch.done, bytes: window.__streamBytes }));
      if (done) break;
      if (bytes !== lastBytes) {
        lastBytes = bytes;
        quietSince = Date.now();
      } else if (existsSync(doneFile) && Date.now() - quietSince > 5000) break;
    }
    const flood = await stopWatch(page);
    flood.streamBytes = (await page.evaluate(() => window.__streamBytes)) - bytesBefore;
    flood.reconnects = eventStreams - streamsBefore;
    flood.markerShown = await page.evaluate(() => window.__watch.done);
    flood.discards = discarded.length - discardsBefore;
    if (!flood.markerShown) {
      console.log(
        `round ${run + 1}: the marker never reached the emulator: output lost on the way ` +
          `(event stream carried ${(flood.streamBytes / shell.bytes).toFixed(2)}x the output, ${flood.reconnects} reconnects; ` +
          `${flood.discards} writes the emulator discarded${flood.discards ? `: ${discarded.at(-1).slice(0, 80)}` : ''})`,
      );
      rounds.push({ shell, flood, lost: true });
      continue;
    }

    // The idle page over as long a span, with the finished terminal still open.
    await startWatch(page, null);
    await new Promise((r) => setTimeout(r, flood.ms));
    const idle = await stopWatch(page);

    const round = { shell, flood, idle, terminalMBps: mbps(shell.bytes, flood.ms), shellMBps: mbps(shell.bytes, shell.ms) };
    rounds.push(round);
    console.log(
      `round ${run + 1}: ${(shell.bytes / 1e6).toFixed(1)} MB; shell read ${round.shellMBps.toFixed(1)} MB/s, terminal ${round.terminalMBps.toFixed(1)} MB/s ` +
        `(${(round.terminalMBps / round.shellMBps).toFixed(3)}x) in ${(flood.ms / 1000).toFixed(1)} s; longest frame ${flood.longestFrame.toFixed(0)} ms ` +
        `(idle ${idle.longestFrame.toFixed(0)} ms), longest task ${flood.longestTask.toFixed(0)} ms (idle ${idle.longestTask.toFixed(0)} ms), ` +
        `${flood.frames} frames (idle ${idle.frames}); event stream ${(flood.streamBytes / shell.bytes).toFixed(2)}x the output, ${flood.reconnects} reconnects`,
    );
  }
  const whole = rounds.filter((r) => !r.lost);
  console.log(`terminal bench: \`${COMMAND}\` in the dock terminal, ${whole.length} of ${RUNS} rounds whole`);
  if (!whole.length) process.exitCode = 1;
  else {
    const m = (f) => median(whole.map(f));
    const terminal = m((r) => r.terminalMBps);
    const shell = m((r) => r.shellMBps);
    const frame = m((r) => r.flood.longestFrame);
    const idleFrame = m((r) => r.idle.longestFrame);
    console.log(`  medians of the whole rounds:`);
    // The ratios are taken round by round, then their median, so a noisy round moves both sides.
    const overShell = m((r) => r.terminalMBps / r.shellMBps);
    const overIdle = m((r) => r.flood.longestFrame / Math.max(r.idle.longestFrame, 1));
    console.log(`  MB/s reaching the emulator ${terminal.toFixed(1)}; read straight from bash ${shell.toFixed(1)} (baseline); terminal_over_shell ${overShell.toFixed(3)}`);
    console.log(`  longest frame meanwhile ${frame.toFixed(0)} ms; idle page ${idleFrame.toFixed(0)} ms (baseline); frame_over_idle ${overIdle.toFixed(1)}`);
    const short = whole.filter((r) => r.flood.reconnects > 0 || r.flood.streamBytes < r.shell.bytes).length;
    if (short) console.log(`  ${short} of the whole rounds may still have lost output (the event stream reconnected or carried less than the output)`);
    console.log(`  longest task meanwhile ${m((r) => r.flood.longestTask).toFixed(0)} ms; idle page ${m((r) => r.idle.longestTask).toFixed(0)} ms`);
  }
} finally {
  await browser?.close();
  await stopApp(app);
  removeRoot(root);
}
