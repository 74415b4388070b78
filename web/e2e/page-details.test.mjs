// Smaller things a new user meets, in a real browser against the real binary, in both languages at
// 1440×900 and 900×700: the welcome composer holds its place when the notice that no model is set
// up arrives late; the sidebar's session search is shown only with the chats it filters (a tool
// page closes it, Ctrl+F there means the page's own search, or the chat's where the page has none);
// the model dialog's brand list names the generic brand once, in the page's language; the models
// page counts the results of a search in the list below it and names its way to the hub's models
// one way.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { newRoot, startApp } from './app-support.mjs';
import { bridgeRecorder, closeAll, openPage, screenshotter, signIn } from './support.mjs';

let root, app, browser, page;
const bridge = bridgeRecorder({ console: ['error'], labelConsole: true });
const { errors } = bridge;
const shot = screenshotter('page-details', () => page);
const waitFor = (what, check, timeoutMs = 20000) => bridge.until(what, check, timeoutMs);

const SIZES = [
  { width: 1440, height: 900 },
  { width: 900, height: 700 },
];
const LANGS = {
  'en-US': { generic: 'Generic', other: '通用', browse: 'Browse models', result: /^\d+ results?$/ },
  'zh-CN': { generic: '通用', other: 'Generic', browse: '浏览模型', result: /^\d+ 个结果$/ },
};
// How long the model list's answer is held back, so the welcome page is drawn before it.
const MODELS_LATE_MS = 1500;

before(async () => {
  root = newRoot('kestrune-page-details-e2e-');
  app = await startApp(root);
});

after(() => closeAll({ browser, app, folders: [root], errors }));

const narrow = (size) => size.width <= 980;

/** Goes to a sidebar page, through the drawer in a narrow window. */
async function goTo(size, id) {
  if (narrow(size)) await page.getByTestId('titlebar-sidebar').click();
  await page.getByTestId(`nav-${id}`).click();
  await waitFor(`the ${id} page`, async () => (await page.getByTestId('main-view').getAttribute('data-page')) === id);
  if (narrow(size)) await waitFor('the drawer closed', async () => (await page.getByTestId('sidebar').count()) === 0);
}

for (const [lang, L] of Object.entries(LANGS)) {
  for (const size of SIZES) {
    const at = `${size.width}x${size.height}`;

    test(`${lang} ${at}: the composer holds still, the session search stays with the chats, one generic brand, counted search results`, async () => {
      await browser?.close();
      ({ browser, page } = await openPage(bridge, { size }));
      // The model list answers late: the notice that no model is set up comes after the page.
      await page.route('**/invoke/list_models', async (route) => {
        await new Promise((r) => setTimeout(r, MODELS_LATE_MS));
        await route.continue();
      });
      // The composer's top, noted on every frame from its first one.
      await page.addInitScript(() => {
        const tops = (window.__composerTops = []);
        const look = () => {
          const composer = document.querySelector('[data-testid=welcome-page] [data-testid=composer]');
          if (composer) {
            const top = Math.round(composer.getBoundingClientRect().top);
            const notice = !!document.querySelector('[data-testid=no-model-bar]');
            if (tops.at(-1)?.top !== top || tops.at(-1)?.notice !== notice) tops.push({ top, notice });
          }
          requestAnimationFrame(look);
        };
        requestAnimationFrame(look);
      });
      await signIn(page, app.address, { language: lang });
      await page.getByTestId('no-model-bar').waitFor({ timeout: 20000 });
      await page.waitForTimeout(300);
      const tops = await page.evaluate(() => window.__composerTops);
      // Drawn before the notice came, and after it.
      assert.ok(!tops[0].notice && tops.at(-1).notice, JSON.stringify(tops));
      assert.equal(new Set(tops.map((t) => t.top)).size, 1, `the composer moved: ${JSON.stringify(tops)}`);
      await shot(`welcome-notice-${lang}-${at}`);
      await page.unroute('**/invoke/list_models');

      // The session search opens with the chats and filters them. It has the focus from the moment
      // it shows, so keys typed as soon as it is there land in it.
      await page.evaluate(() => {
        window.__searchFocusedWhenShown = null;
        const seen = new MutationObserver(() => {
          const box = document.querySelector('[data-testid=session-search]');
          if (!box || window.__searchFocusedWhenShown !== null) return;
          window.__searchFocusedWhenShown = document.activeElement === box;
          seen.disconnect();
        });
        seen.observe(document.body, { childList: true, subtree: true });
      });
      await page.keyboard.press('Control+f');
      const search = page.getByTestId('session-search');
      await search.waitFor();
      assert.equal(await page.evaluate(() => window.__searchFocusedWhenShown), true);
      await page.keyboard.type('zz');
      assert.equal(await search.inputValue(), 'zz');
      await shot(`session-search-${lang}-${at}`);
      if (narrow(size)) {
        await page.locator('.drawer-backdrop').click();
        await waitFor('the drawer closed', async () => (await page.getByTestId('sidebar').count()) === 0);
      }
      // A tool page: the box is gone, and its filter with it.
      await goTo(size, 'models');
      // The dialog opens by itself while no provider exists: its brand list first.
      await page.getByTestId('model-dialog').waitFor();
      const brands = await page.getByTestId('field-brand').locator('option').allTextContents();
      assert.equal(brands[0], L.generic);
      assert.equal(brands.filter((b) => b === L.generic).length, 1, JSON.stringify(brands));
      assert.equal(brands.filter((b) => b === L.other).length, 0, JSON.stringify(brands));
      await shot(`brands-${lang}-${at}`);
      await page.getByTestId('dialog-cancel').click();
      await page.getByTestId('model-dialog').waitFor({ state: 'detached' });
      if (narrow(size)) await page.getByTestId('titlebar-sidebar').click();
      assert.equal(await page.getByTestId('session-search').count(), 0, 'no session search on the models page');
      if (narrow(size)) {
        await page.locator('.drawer-backdrop').click();
        await waitFor('the drawer closed', async () => (await page.getByTestId('sidebar').count()) === 0);
      }
      // Ctrl+F on a page with a search of its own means that one.
      await page.keyboard.press('Control+f');
      await waitFor('the models search focused', () => page.evaluate(() => document.activeElement?.dataset.testid === 'models-search'));
      assert.equal(await page.getByTestId('session-search').count(), 0);

      // The local models: no count while nothing is typed; a search counts the cards below it.
      await page.getByTestId('tab-local').click();
      await page.getByTestId('local-tab').waitFor();
      assert.equal(await page.getByTestId('models-count').count(), 0);
      assert.equal(await page.getByTestId('browse-models').textContent(), L.browse);
      assert.equal((await page.getByTestId('local-subtab-browse').textContent()).trim(), L.browse);
      await waitFor('the catalogue', async () => (await page.getByTestId('local-card').count()) > 0);
      const name = (await page.getByTestId('local-name').first().textContent()).trim();
      await page.getByTestId('models-search').fill(name);
      await waitFor('the count', async () => (await page.getByTestId('models-count').count()) === 1);
      const count = await page.getByTestId('models-count').textContent();
      assert.match(count, L.result);
      assert.equal(Number(count.match(/\d+/)[0]), await page.getByTestId('local-card').count());
      await page.getByTestId('local-subtab-installed').click();
      await waitFor('the installed count', async () => /^0\D/.test((await page.getByTestId('models-count').textContent()) ?? ''));
      await shot(`local-search-${lang}-${at}`);
      // On the hub's tab the way there is not offered again.
      await page.getByTestId('local-subtab-browse').click();
      assert.equal(await page.getByTestId('browse-models').count(), 0);
      await page.getByTestId('models-search').fill('');

      // A tool page without a search of its own: Ctrl+F goes back to the chat's search.
      await goTo(size, 'automation');
      await page.keyboard.press('Control+f');
      await waitFor('the chat again', async () => (await page.getByTestId('main-view').getAttribute('data-page')) === 'welcome');
      await search.waitFor();
      assert.equal(await search.inputValue(), '', 'the filter left with the box');
      await waitFor('the search focused', () => page.evaluate(() => document.activeElement?.dataset.testid === 'session-search'));
      await shot(`search-again-${lang}-${at}`);
    });
  }
}
