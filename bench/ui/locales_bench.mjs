// The interface languages in Debian's chromium against the real binary: the size of the page's main
// script against the nine language chunks beside it in web/dist (the dictionaries must stay out of
// the main script), and the time from navigation to the first render with the idle preloading of
// the chunks on, over the same with it off (idle callbacks that never come), rounds alternating in
// one run with the browser cache off; with the page's main-thread time over the first seconds.
//
//   KESTRUNE_BIN=build/src/desktop/kestrune node bench/ui/locales_bench.mjs [--runs N] [--dist web/dist]
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { parseArgs } from 'node:util';
import { launchBrowser } from '../../web/e2e/browser.mjs';
import { newRoot, removeRoot, signIn, startApp, stopApp } from '../../web/e2e/app-support.mjs';
import { median } from './bench-support.mjs';

const { values } = parseArgs({
  options: { runs: { type: 'string', default: '7' }, dist: { type: 'string', default: 'web/dist' }, settle: { type: 'string', default: '6000' } },
});
const RUNS = Number(values.runs);
const SETTLE_MS = Number(values.settle);
const CHUNKED = ['zh-TW', 'en-GB', 'ja', 'ko', 'de', 'fr', 'es', 'it', 'pt'];

const dist = resolve(values.dist);
const mainName = /src="\/(assets\/index-[\w-]+\.js)"/.exec(readFileSync(join(dist, 'index.html'), 'utf8'))[1];
const mainBytes = statSync(join(dist, mainName)).size;
const chunkFiles = readdirSync(join(dist, 'assets')).filter((f) => CHUNKED.some((c) => new RegExp(`^${c}-[\\w-]+\\.js$`).test(f)));
const chunkBytes = chunkFiles.reduce((n, f) => n + statSync(join(dist, 'assets', f)).size, 0);

const root = newRoot('kestrune-locales-bench-');
let app;
let browser;
try {
  app = await startApp(root);
  browser = await launchBrowser();
  // Set the PIN once; every round then opens the page at its lock screen.
  const first = await browser.context.newPage();
  await signIn(first, app.address, { language: 'en-US' });
  await first.close();

  const round = async (preload) => {
    const page = await browser.context.newPage();
    const cdp = await browser.context.newCDPSession(page);
    await cdp.send('Network.setCacheDisabled', { cacheDisabled: true });
    await cdp.send('Performance.enable');
    let chunkRequests = 0;
    page.on('request', (r) => {
      if (CHUNKED.some((c) => new URL(r.url()).pathname.startsWith(`/assets/${c}-`))) chunkRequests += 1;
    });
    await page.addInitScript((on) => {
      // Off: idle callbacks never come, so the preloading never starts; everything else is the same.
      if (!on) window.requestIdleCallback = () => 0;
      new MutationObserver((_, observer) => {
        if (!document.getElementById('root')?.firstChild) return;
        window.firstRenderAt = performance.now();
        observer.disconnect();
      }).observe(document, { childList: true, subtree: true });
    }, preload);
    await page.goto(app.address);
    await page.getByTestId('lock-screen').waitFor();
    await page.waitForTimeout(SETTLE_MS);
    const firstRender = await page.evaluate(() => window.firstRenderAt);
    const { metrics } = await cdp.send('Performance.getMetrics');
    const busy = metrics.find((m) => m.name === 'TaskDuration').value * 1000;
    await page.close();
    return { firstRender, busy, chunkRequests };
  };

  const on = [];
  const off = [];
  for (let i = 0; i < RUNS; i++) {
    on.push(await round(true));
    off.push(await round(false));
  }
  const m = (xs, k) => median(xs.map((x) => x[k]));
  console.log(
    `main script ${mainBytes} bytes; nine language chunks ${chunkBytes} bytes in ${chunkFiles.length} files ` +
      `(main over main plus chunks: ${(mainBytes / (mainBytes + chunkBytes)).toFixed(3)})`,
  );
  console.log(`chunk requests per page: preloading on ${m(on, 'chunkRequests')}, off ${m(off, 'chunkRequests')}`);
  console.log(
    `navigation to first render, median of ${RUNS}: off ${m(off, 'firstRender').toFixed(0)} ms (baseline), ` +
      `on ${m(on, 'firstRender').toFixed(0)} ms (${(m(on, 'firstRender') / m(off, 'firstRender')).toFixed(2)}x)`,
  );
  console.log(
    `main-thread time over the first ${SETTLE_MS} ms, median: off ${m(off, 'busy').toFixed(0)} ms (baseline), ` +
      `on ${m(on, 'busy').toFixed(0)} ms (${(m(on, 'busy') / m(off, 'busy')).toFixed(2)}x)`,
  );
} finally {
  await browser?.close();
  await stopApp(app);
  removeRoot(root);
}
