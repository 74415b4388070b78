// The editor workbench in Debian's chromium against the real binary: the time from clicking a
// 2 MB file in the file tree to its text shown in the editor, against a 2 KB file clicked the same
// way in the same run (the first click also loads the workbench chunk, so it is measured apart
// and reported over the 2 KB file's), a fresh page load (browser cache cleared: reload to the
// first screen), and the sizes of the page's main script and of the workbench chunk in web/dist.
// With --baseline-bin, another binary (an earlier build) is measured the same way in the same
// run, and each figure is also reported over its.
//
//   KESTRUNE_BIN=build/src/desktop/kestrune node bench/ui/editor_bench.mjs [--runs N] [--dist web/dist] [--baseline-bin PATH]
import { mkdirSync, readdirSync, statSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { parseArgs } from 'node:util';
import { launchBrowser } from '../../web/e2e/browser.mjs';
import { newRoot, removeRoot, signIn, startApp, stopApp } from '../../web/e2e/app-support.mjs';
import { invokeNative } from '../../web/e2e/support.mjs';
import { median } from './bench-support.mjs';

const { values } = parseArgs({
  options: { runs: { type: 'string', default: '5' }, dist: { type: 'string', default: 'web/dist' }, 'baseline-bin': { type: 'string' } },
});
const RUNS = Number(values.runs);

const assets = join(resolve(values.dist), 'assets');
const sizeOf = (prefix) => readdirSync(assets).filter((f) => f.startsWith(prefix) && f.endsWith('.js')).reduce((n, f) => n + statSync(join(assets, f)).size, 0);
const mainBytes = sizeOf('index-');
const workbenchBytes = sizeOf('Workbench-');

// One binary's figures: the first open of the editor, click to text for both files, and fresh
// page loads.
async function measure(bin) {
  process.env.KESTRUNE_BIN = bin;
  const root = newRoot('kestrune-editor-bench-');
  let app;
  let browser;
  try {
    app = await startApp(root);
    const proj = join(root, 'home', 'proj');
    mkdirSync(proj, { recursive: true });
    const line = (i) => `export const value${i} = ${i}; // a line of ordinary source text for the editor\n`;
    let big = '';
    for (let i = 0; big.length < 2 * 1024 * 1024; i++) big += line(i);
    let small = '';
    for (let i = 0; small.length < 2 * 1024; i++) small += line(i);
    writeFileSync(join(proj, 'big.ts'), big);
    writeFileSync(join(proj, 'small.ts'), small);
    writeFileSync(join(proj, 'warm.ts'), small);
    await invokeNative(app, 'register_workspace', { rootPath: proj });

    browser = await launchBrowser();
    const page = await browser.context.newPage();
    await page.addInitScript((p) => localStorage.setItem('kestrune.workspacePath', p), proj);
    await signIn(page, app.address, { language: 'en-US' });
    if (!(await page.getByTestId('inspector').isVisible())) await page.getByTestId('launcher-inspector').click();
    await page.getByTestId('inspector-tab-files').click();

    const open = async (name) => {
      if (await page.getByTestId('files-show-tree').isVisible()) await page.getByTestId('files-show-tree').click();
      const row = page.locator(`[data-testid=tree-row][data-path="${join(proj, name)}"]`);
      await row.waitFor();
      const started = await page.evaluate(() => performance.now());
      await row.click();
      await page.waitForFunction(
        (n) => document.querySelector(`[data-testid=editor-tab][data-path$="/${n}"]`) && document.querySelector('[data-testid=code-editor] .view-line')?.textContent?.includes('value0'),
        name,
        { timeout: 60000, polling: 'raf' },
      );
      const took = (await page.evaluate(() => performance.now())) - started;
      // Closed again, so the next click opens it afresh.
      await page.locator(`[data-testid=editor-tab][data-path$="/${name}"] .ed-tab-close`).click();
      return took;
    };

    const first = await open('warm.ts');
    const smallTimes = [];
    const bigTimes = [];
    for (let i = 0; i < RUNS; i++) {
      smallTimes.push(await open('small.ts'));
      bigTimes.push(await open('big.ts'));
    }
    // A fresh load: nothing kept by the browser, every file fetched again.
    const cdp = await browser.context.newCDPSession(page);
    const loads = [];
    for (let i = 0; i < RUNS; i++) {
      await cdp.send('Network.clearBrowserCache');
      const started = Date.now();
      await page.reload();
      await Promise.race([
        page.getByTestId('lock-screen').waitFor({ timeout: 60000 }),
        page.getByTestId('main-layout').waitFor({ timeout: 60000 }),
      ]);
      loads.push(Date.now() - started);
    }
    return { first, small: median(smallTimes), big: median(bigTimes), load: median(loads) };
  } finally {
    await browser?.close();
    await stopApp(app);
    removeRoot(root);
  }
}

const current = process.env.KESTRUNE_BIN;
const baselineBin = values['baseline-bin'];
const baseline = baselineBin ? await measure(resolve(baselineBin)) : null;
const m = await measure(current);
const over = (key) => (baseline ? ` (${(m[key] / baseline[key]).toFixed(2)}x the baseline binary's ${baseline[key].toFixed(0)} ms)` : '');
console.log(`main script ${mainBytes} bytes; workbench chunk ${workbenchBytes} bytes (${(workbenchBytes / mainBytes).toFixed(2)}x the main script)`);
console.log(`first open (loads the workbench chunk) ${m.first.toFixed(0)} ms, ${(m.first / m.small).toFixed(2)}x the 2 KB file's click to text${over('first')}`);
if (baseline) console.log(`  baseline binary: first open ${(baseline.first / baseline.small).toFixed(2)}x its 2 KB file's click to text`);
console.log(`click to text, median of ${RUNS}: 2 KB file ${m.small.toFixed(0)} ms (baseline)${over('small')}, 2 MB file ${m.big.toFixed(0)} ms (${(m.big / m.small).toFixed(2)}x)${over('big')}`);
console.log(`fresh page load (cache cleared), median of ${RUNS}: ${m.load.toFixed(0)} ms${over('load')}`);
