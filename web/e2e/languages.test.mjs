// The interface languages in a real browser against the real binary: every language chosen in the
// settings with the welcome page, the settings window, the models page and the lock screen shot in
// each; the language chunks served as assets of their own and fetched one after another at idle
// moments after the first render; a chunk held back, then let through; a chunk that fails.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { AppProcess } from './app-process.mjs';
import { bridgeRecorder, logOut, presetStorage, screenshotter, signIn, until, closeAll, openPage } from './support.mjs';

const LANGUAGES = ['zh-CN', 'en-US', 'zh-TW', 'en-GB', 'ja', 'ko', 'de', 'fr', 'es', 'it', 'pt'];
const CHUNKED = LANGUAGES.slice(2);
const CHUNK_PATH = new RegExp(`^/assets/(${CHUNKED.join('|')})-[\\w-]+\\.js$`);
const chunkOf = (url) => CHUNK_PATH.exec(new URL(url).pathname)?.[1] ?? null;

let app, browser, page;
const bridge = bridgeRecorder();
const { errors } = bridge;
const shot = screenshotter('languages', () => page);

before(async () => {
  app = await AppProcess.start();
});

after(() => closeAll({ browser, app, errors }));

/** A page in a fresh browser (own storage) that records the language chunks it requests. */
async function freshPage({ width = 1440, height = 900 } = {}) {
  await browser?.close();
  ({ browser, page } = await openPage(bridge));
  // The chunks are found again among the page's resource entries, which a long test would
  // otherwise fill past the browser's default of 250.
  await page.addInitScript(() => performance.setResourceTimingBufferSize(100000));
  await page.setViewportSize({ width, height });
  const chunks = [];
  page.on('request', (r) => {
    const code = chunkOf(r.url());
    if (code) chunks.push({ code, url: r.url(), request: r, startedAt: Date.now(), finishedAt: null, status: null });
  });
  // A chunk counts as finished once its status is known too: the response is asked for after the
  // request finished, so both are set together. A request that finishes as its browser closes (the
  // next test's fresh page) has no response to ask for any more; it belongs to a test that is over.
  const settle = async (r, failed) => {
    const entry = chunks.find((c) => c.request === r);
    if (!entry) return;
    const status = failed ? 'failed' : ((await r.response().catch(() => null))?.status() ?? null);
    entry.status = status;
    entry.finishedAt = Date.now();
  };
  page.on('requestfinished', (r) => void settle(r, false));
  page.on('requestfailed', (r) => void settle(r, true));
  return chunks;
}

/** The dictionary a language's chunk exports, imported in the page from the binary. */
function chunkTexts(code) {
  return page.evaluate(async (c) => {
    const entry = performance.getEntriesByType('resource').find((e) => new URL(e.name).pathname.startsWith(`/assets/${c}-`));
    return entry ? (await import(entry.name)).default : null;
  }, code);
}

/** Follows a sidebar entry; a narrow window shows the sidebar as a drawer from the title bar. */
async function navTo(id) {
  if (!(await page.getByTestId(`nav-${id}`).isVisible())) {
    await page.getByTestId('titlebar-sidebar').click();
    await page.locator('[data-testid=sidebar].drawer').waitFor();
  }
  await page.getByTestId(`nav-${id}`).click();
  if (await page.locator('.drawer-backdrop').isVisible()) await page.locator('.drawer-backdrop').click({ position: { x: 850, y: 300 } });
}

const settingsWindow = () => page.getByTestId('settings-window');
async function openSettings() {
  if (!(await settingsWindow().isVisible())) await navTo('settings');
  await settingsWindow().waitFor();
}
async function closeSettings() {
  await page.keyboard.press('Escape');
  await settingsWindow().waitFor({ state: 'detached' });
}
const htmlLang = () => page.evaluate(() => document.documentElement.lang);
const settingsTitle = () => page.getByTestId('settings-title').textContent();

test('the language chunks are fetched one after another at idle moments once the page is shown', async () => {
  const chunks = await freshPage();
  await presetStorage(page, { 'kestrune.locale': 'en-US' });
  // The moment of the first render, on the page's own clock.
  await page.addInitScript(() => {
    new MutationObserver((_, observer) => {
      if (!document.getElementById('root')?.firstChild) return;
      window.firstRenderAt = performance.now();
      observer.disconnect();
    }).observe(document, { childList: true, subtree: true });
  });
  await page.goto(app.address);
  await page.getByTestId('lock-screen').waitFor();
  await until('all nine chunks fetched', () => chunks.filter((c) => c.finishedAt !== null).length === CHUNKED.length, 60000);
  assert.deepEqual(
    chunks.map((c) => [c.code, c.status]),
    CHUNKED.map((code) => [code, 200]),
  );
  const { firstRenderAt, timings } = await page.evaluate(() => ({
    firstRenderAt: window.firstRenderAt,
    timings: performance
      .getEntriesByType('resource')
      .filter((e) => /^\/assets\/[a-zA-Z-]+-[\w-]+\.js$/.test(new URL(e.name).pathname) && !new URL(e.name).pathname.includes('/assets/index-'))
      .map((e) => ({ path: new URL(e.name).pathname, start: e.startTime, end: e.responseEnd })),
  }));
  const chunkTimings = CHUNKED.map((code) => timings.find((t) => t.path.startsWith(`/assets/${code}-`)));
  assert.ok(firstRenderAt > 0);
  for (const [i, timing] of chunkTimings.entries()) {
    // None before the first render; each one only after the one before it has arrived.
    const after = i === 0 ? firstRenderAt : chunkTimings[i - 1].end;
    assert.ok(timing.start >= after, `${CHUNKED[i]} requested at ${timing.start} ms, before ${after} ms`);
  }
  // The main script imports each chunk and carries none of their texts.
  const main = await page.evaluate(async () => {
    const src = document.querySelector('script[type=module][src*="/assets/index-"]').getAttribute('src');
    return (await fetch(src)).text();
  });
  for (const code of CHUNKED) assert.ok(main.includes(`./${code}-`), `main script imports ${code}`);
  const german = await chunkTexts('de');
  const japanese = await chunkTexts('ja');
  for (const text of [german.pinSecurityNote, german.accountPlaceholder, japanese.pinSecurityNote]) assert.equal(main.includes(text), false, text);
});

test('every language chosen in the settings shows its texts on the welcome page, settings, models and lock screen', async () => {
  for (const size of [
    { width: 1440, height: 900, tag: '' },
    { width: 900, height: 700, tag: '-small' },
  ]) {
    await freshPage(size);
    await signIn(page, app.address, { language: 'zh-CN' });
    for (const code of LANGUAGES) {
      await openSettings();
      await page.getByTestId('settings-nav-general').click();
      await page.getByTestId('settings-language').selectOption(code);
      await until(`document language ${code}`, async () => (await htmlLang()) === code);
      const texts = CHUNKED.includes(code) ? await until(`${code} chunk`, () => chunkTexts(code)) : null;
      if (texts) {
        // The settings window reads the chunk's own text as soon as it has arrived.
        const expected = texts.settingsSectionGeneral ?? 'General';
        await until(`${code} settings title`, async () => (await settingsTitle()) === expected);
      }
      await shot(`${code}-settings${size.tag}`);
      await closeSettings();
      await navTo('welcome');
      await page.getByTestId('main-view').and(page.locator('[data-page=welcome]')).waitFor();
      await shot(`${code}-welcome${size.tag}`);
      await navTo('models');
      await page.getByTestId('main-view').and(page.locator('[data-page=models]')).waitFor();
      await shot(`${code}-models${size.tag}`);
      // With no provider yet the models page opens the provider form over itself.
      if (await page.locator('.backdrop').count()) {
        await page.keyboard.press('Escape');
        await page.locator('.backdrop').waitFor({ state: 'detached' });
      }
      if (size.tag) continue;
      await logOut(page);
      await page.getByTestId('lock-screen').waitFor();
      await shot(`${code}-lock`);
      await page.getByTestId('account').fill('tester');
      await page.getByTestId('pin').fill('2468');
      await page.getByTestId('lock-submit').click();
      await page.getByTestId('main-layout').waitFor();
      assert.equal(await htmlLang(), code);
    }
  }
  // British English: the overlay's spellings, the rest as in US English.
  await openSettings();
  await page.getByTestId('settings-language').selectOption('en-GB');
  await page.getByTestId('settings-nav-appearance').click();
  await settingsWindow().getByText('Accent colour', { exact: true }).waitFor();
  await settingsWindow().getByText('Theme', { exact: true }).waitFor();
  await closeSettings();
});

test('a chunk held back shows English, then its texts arrive with no further action; a failed one leaves English', async () => {
  const chunks = await freshPage();
  let release;
  const held = new Promise((resolve) => (release = resolve));
  await page.route(/\/assets\/ja-[\w-]+\.js$/, async (route) => {
    await held;
    await route.continue();
  });
  await page.route(/\/assets\/ko-[\w-]+\.js$/, (route) => route.abort('connectionrefused'));
  await signIn(page, app.address, { language: 'en-US' });
  await openSettings();
  await page.getByTestId('settings-language').selectOption('ja');
  await until('the Japanese chunk requested', () => chunks.some((c) => c.code === 'ja'));
  assert.equal(await htmlLang(), 'ja');
  assert.equal(await settingsTitle(), 'General');
  await shot('ja-held');
  release();
  const texts = await until('ja chunk', () => chunkTexts('ja'));
  await until('Japanese settings title', async () => (await settingsTitle()) === texts.settingsSectionGeneral);
  assert.notEqual(texts.settingsSectionGeneral, 'General');

  // A chunk that cannot be fetched: English texts, no message, nothing broken.
  await page.getByTestId('settings-language').selectOption('ko');
  await until('the Korean chunk failed', () => chunks.some((c) => c.code === 'ko' && c.status === 'failed'));
  await until('English texts in Korean', async () => (await settingsTitle()) === 'General');
  assert.equal(await htmlLang(), 'ko');
  assert.equal(await page.locator('[role=alert], .toast').count(), 0);
  await shot('ko-failed');
  // Chosen again once it can be fetched, it loads.
  await page.unroute(/\/assets\/ko-[\w-]+\.js$/);
  await page.getByTestId('settings-language').selectOption('en-US');
  await page.getByTestId('settings-language').selectOption('ko');
  await until('Korean settings title', async () => !['General', null].includes(await settingsTitle()) && (await chunkTexts('ko')) !== null, 20000);
  assert.equal(await settingsTitle(), (await chunkTexts('ko')).settingsSectionGeneral);
  await closeSettings();
});

test('a stored code outside the eleven reads as Chinese (Simplified)', async () => {
  await freshPage();
  await presetStorage(page, { 'kestrune.locale': 'xx' });
  await page.goto(app.address);
  await page.getByTestId('lock-screen').waitFor();
  assert.equal(await htmlLang(), 'zh-CN');
});
