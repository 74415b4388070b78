// The usage screens over a large store in Debian's chromium against the real binary: the settings
// usage section's activity tab and the welcome page's usage overview (code mode) with 5,000
// sessions whose 60 newest root threads hold 1,000 items each, against the same steps on an empty
// store measured in the same run (ratios; the absolute figures follow). Time to show runs from the
// action to the message count on screen (it needs every thread read); bytes are what the page
// read over the bridge meanwhile (the event stream carries the replies), from CDP's network events.
//
//   KESTRUNE_BIN=build/src/desktop/kestrune node bench/ui/usage_bench.mjs [--sessions N] [--threads N] [--items N] [--runs N]
import { execFileSync } from 'node:child_process';
import { launchBrowser } from '../../web/e2e/browser.mjs';
import { databasePath, newRoot, removeRoot, signIn, startApp, stopApp } from '../../web/e2e/app-support.mjs';
import { presetStorage } from '../../web/e2e/support.mjs';
import { makeSessions, median, numberOptions } from './bench-support.mjs';

const { sessions: SESSIONS, threads: THREADS, items: ITEMS, runs: RUNS } = numberOptions({ sessions: 5000, threads: 60, items: 1000, runs: 5 });

// Ids must read as UUIDs: a fixed prefix and a number.
const uuid = (kind, n) => `00000000-0000-7000-800${kind}-${String(n).padStart(12, '0')}`;

/** `threads` of the newest sessions get `items` user and assistant messages each, written straight into the stopped store. */
function fillThreads(db, made, threads, items) {
  const newest = made.slice(-threads);
  const sql = newest
    .map(
      (s, n) => `
INSERT INTO turns (id, thread_id, ordinal, status, started_at_ms) VALUES ('${uuid(0, n)}', '${s.root_thread_id}', 1, 'completed', 1);
WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < ${items})
INSERT INTO items (id, session_id, thread_id, turn_id, ordinal, kind, role, content_json, created_at_ms, updated_at_ms)
SELECT '00000000-0000-7000-8001-' || printf('%012d', ${n} * 1000000 + i), '${s.id}', '${s.root_thread_id}', '${uuid(0, n)}', i, 'message',
       CASE WHEN i % 2 = 0 THEN 'assistant' ELSE 'user' END,
       '{"parts":[{"type":"text","text":"message ' || i || ' of a long conversation about the usage screens"}]}', 1, 1
FROM k;`,
    )
    .join('\n');
  execFileSync('sqlite3', [db], { input: `BEGIN;\n${sql}\nCOMMIT;\n` });
}

/** Counts the bytes the page receives from the bridge (its calls and its event stream, not the page's assets) from `start()` on. */
async function byteCounter(page) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Network.enable');
  const bridge = new Set();
  let bytes = 0;
  cdp.on('Network.requestWillBeSent', (e) => {
    if (/\/(invoke\/[^?]+|events)(\?|$)/.test(new URL(e.request.url).pathname)) bridge.add(e.requestId);
  });
  cdp.on('Network.dataReceived', (e) => {
    if (bridge.has(e.requestId)) bytes += e.dataLength;
  });
  return { start: () => (bytes = 0), read: () => bytes };
}

async function measure(sessions, threads, items) {
  const root = newRoot('kestrune-usage-bench-');
  let app;
  let browser;
  try {
    app = await startApp(root);
    const made = await makeSessions(app, sessions, 'dev');
    if (threads > 0 && items > 0) {
      await stopApp(app);
      fillThreads(databasePath(root), made, threads, items);
      app = await startApp(root);
    }

    browser = await launchBrowser();
    const page = await browser.context.newPage();
    await page.setViewportSize({ width: 1440, height: 900 });
    await presetStorage(page, { 'kestrune.agentMode': 'dev' });
    await signIn(page, app.address, { language: 'en-US' });
    const counter = await byteCounter(page);
    const messages = (scope) => page.getByTestId(scope).getByTestId('usage-metric-messages');

    const welcome = { ms: [], bytes: [] };
    const activity = { ms: [], bytes: [] };
    let messageText = '';
    for (let r = 0; r < RUNS; r++) {
      // The welcome overview: a reload in code mode shows it with an empty query cache.
      await page.evaluate(() => localStorage.setItem('kestrune.agentMode', 'dev'));
      counter.start();
      let t0 = performance.now();
      await page.reload();
      await messages('welcome-usage').waitFor({ timeout: 120000 });
      welcome.ms.push(performance.now() - t0);
      welcome.bytes.push(counter.read());
      messageText = await messages('welcome-usage').locator('dd').textContent();

      // The activity tab, from the settings window's usage section opened afresh (cache cleared by a
      // reload first), over the chat-mode welcome page, which reads no usage of its own meanwhile.
      await page.evaluate(() => localStorage.setItem('kestrune.agentMode', 'daily'));
      await page.reload();
      await page.getByTestId('main-layout').waitFor();
      await page.getByTestId('nav-settings').click();
      await page.getByTestId('settings-window').waitFor();
      counter.start();
      t0 = performance.now();
      await page.getByTestId('settings-nav-usage').click();
      await page.getByTestId('usage-tab-activity').click();
      await messages('usage-section').waitFor({ timeout: 120000 });
      await page.getByTestId('usage-section').getByTestId('usage-grid').waitFor();
      activity.ms.push(performance.now() - t0);
      activity.bytes.push(counter.read());
      await page.keyboard.press('Escape');
    }
    return {
      welcomeMs: median(welcome.ms),
      welcomeBytes: median(welcome.bytes),
      activityMs: median(activity.ms),
      activityBytes: median(activity.bytes),
      messageText,
    };
  } finally {
    await browser?.close();
    await stopApp(app);
    removeRoot(root);
  }
}

const base = await measure(0, 0, 0);
const large = await measure(SESSIONS, THREADS, ITEMS);
const ratio = (a, b) => (b > 0 ? `${(a / b).toFixed(1)}x` : 'n/a');
const kb = (n) => `${(n / 1024).toFixed(1)} KB`;
console.log(`usage bench: ${SESSIONS} sessions, ${THREADS} root threads of ${ITEMS} items, against an empty store (baseline, same run); medians of ${RUNS}`);
console.log(`  welcome overview, reload to message count shown: ${ratio(large.welcomeMs, base.welcomeMs)} (${large.welcomeMs.toFixed(0)} vs ${base.welcomeMs.toFixed(0)} ms; count "${large.messageText}" vs "${base.messageText}")`);
console.log(`  welcome overview, bytes read over the bridge: ${ratio(large.welcomeBytes, base.welcomeBytes)} (${kb(large.welcomeBytes)} vs ${kb(base.welcomeBytes)})`);
console.log(`  usage activity tab, open to message count shown: ${ratio(large.activityMs, base.activityMs)} (${large.activityMs.toFixed(0)} vs ${base.activityMs.toFixed(0)} ms)`);
console.log(`  usage activity tab, bytes read over the bridge: ${ratio(large.activityBytes, base.activityBytes)} (${kb(large.activityBytes)} vs ${kb(base.activityBytes)})`);
