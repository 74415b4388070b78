// The window as a new user meets it at every size and zoom, in a real browser against the real
// binary, in both languages: every zoom step of the View menu keeps the title bar and the composer
// inside the window (with the connection bar too); at 700×500 with the inspector open the Send
// button lies beside the inspector, not under it, the placeholder fits its field, and the View
// menu shows that it scrolls on to its last item; the View menu's items and keys act on tool pages
// as well; the launcher buttons and the "Back to latest" pill cover no message; a 5,000-line paste
// is folded to its first lines, the view follows the answer, and opening or folding it again keeps
// the view where the user was.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { newRoot, startApp, stopApp } from './app-support.mjs';
import { assertCleanExit, bridgeRecorder, chatAnswer, chatPath, closeAll, invokeNative, openOnSession, openPage, screenshotter, setUpLoopbackProject, startFakeProvider } from './support.mjs';

let root, proj, app, provider, browser, page, workspace;
let appAway = false;
const bridge = bridgeRecorder({
  console: ['error'],
  labelConsole: true,
  expected: (text) => appAway && /net::ERR_(CONNECTION_REFUSED|INCOMPLETE_CHUNKED_ENCODING)/.test(text),
});
const { errors } = bridge;
const shot = screenshotter('layout-fit', () => page);
const waitFor = (what, check, timeoutMs = 20000) => bridge.until(what, check, timeoutMs);

const answer = (words, delayMs = 0) => ({ method: 'POST', path: chatPath, events: chatAnswer(words, delayMs, 'f') });

const SIZES = [
  { width: 1440, height: 900 },
  { width: 900, height: 700 },
];
const LANGS = {
  'en-US': { zoomIn: 'Zoom In', showAll: /^Show all 5,?000 lines$/, less: 'Show less' },
  'zh-CN': { zoomIn: '放大', showAll: /^显示全部 5,?000 行$/, less: '收起' },
};

before(async () => {
  root = newRoot('kestrune-layout-fit-e2e-');
  proj = join(root, 'home', 'proj');
  mkdirSync(proj, { recursive: true });
  writeFileSync(join(proj, 'README.md'), '# proj\n');
  provider = await startFakeProvider(root, [answer(['Answer ', 'ready.'])]);
  app = await startApp(root);
  workspace = await setUpLoopbackProject(bridge, app, provider, proj);
});

after(() => closeAll({ browser, app, stops: [provider], folders: [root], errors }));

/** A fresh profile in `lang` at `size`, signed in, on a new session of the project. */
async function openSession(lang, size, title) {
  await browser?.close();
  ({ browser, page } = await openPage(bridge, { size }));
  const session = await invokeNative(app, 'create_session', { input: { title, mode: 'daily', workspace_id: workspace.id } });
  const view = await openOnSession(page, app, { sessionId: session.id, workspacePath: proj, language: lang });
  await view.waitFor({ timeout: 20000 });
  await waitFor('the thread', async () => (await view.getAttribute('data-thread-id')) !== '');
  return view;
}

async function send(view, text) {
  const before = await view.getByTestId('assistant-message').count();
  await page.getByTestId('composer-input').fill(text);
  await page.getByTestId('send-button').click();
  await waitFor('the answer stored', async () => (await view.getByTestId('assistant-message').count()) > before);
}

/** Rectangles of the first element of each test id, in the window's pixels. */
function boxes(ids) {
  return page.evaluate((list) => {
    const out = {};
    for (const id of list) {
      const el = document.querySelector(`[data-testid="${id}"]`);
      const r = el?.getBoundingClientRect();
      out[id] = r ? { top: r.top, bottom: r.bottom, left: r.left, right: r.right } : null;
    }
    return { ...out, innerWidth, innerHeight, overflow: document.documentElement.scrollHeight > document.documentElement.clientHeight };
  }, ids);
}

/** The element's box lies within the window. */
function inWindow(b, what, box) {
  assert.ok(box, `${what} is shown`);
  assert.ok(box.top >= 0 && box.bottom <= b.innerHeight + 0.5, `${what} ${JSON.stringify(box)} inside the window's height ${b.innerHeight}`);
  assert.ok(box.left >= 0 && box.right <= b.innerWidth + 0.5, `${what} ${JSON.stringify(box)} inside the window's width ${b.innerWidth}`);
}

const overlap = (a, b) => a && b && a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;

async function viewMenuItem(id) {
  await page.getByTestId('menu-view').click();
  const item = page.getByTestId(`menuitem-${id}`);
  await item.scrollIntoViewIfNeeded();
  return item;
}

for (const [lang, L] of Object.entries(LANGS)) {
  for (const size of SIZES) {
    const at = `${size.width}x${size.height}`;

    test(`${lang} ${at}: every zoom step keeps the title bar and the composer in the window`, async () => {
      const view = await openSession(lang, size, `Zoom ${lang} ${at}`);
      await send(view, 'Hello');
      const zoomIn = await viewMenuItem('zoomIn');
      assert.equal((await zoomIn.textContent()).startsWith(L.zoomIn), true);
      await page.keyboard.press('Escape');
      for (let level = 110; level <= 150; level += 10) {
        // Through the View menu, as the user zooms.
        await (await viewMenuItem('zoomIn')).click();
        await waitFor(`zoom ${level}`, async () => (await page.evaluate(() => document.documentElement.dataset.zoom)) === String(level));
        const b = await boxes(['titlebar', 'composer-input', 'send-button']);
        assert.equal(b.overflow, false, `nothing runs past the window at ${level} %`);
        inWindow(b, `title bar at ${level} %`, b.titlebar);
        inWindow(b, `composer at ${level} %`, b['composer-input']);
        inWindow(b, `send button at ${level} %`, b['send-button']);
        if (level === 110 || level === 120) await shot(`zoom-${level}-${lang}-${at}`);
      }
      // The Send button still sends at the largest zoom.
      await send(view, 'Still fits');
      await (await viewMenuItem('actualSize')).click();
      await waitFor('actual size', async () => (await page.evaluate(() => document.documentElement.dataset.zoom)) === '100');
      // Zoomed out, the window is filled to its bottom edge, not short of it.
      for (const level of [90, 80]) {
        await (await viewMenuItem('zoomOut')).click();
        await waitFor(`zoom ${level}`, async () => (await page.evaluate(() => document.documentElement.dataset.zoom)) === String(level));
        const b = await boxes(['composer-input', 'send-button']);
        assert.equal(b.overflow, false, `nothing runs past the window at ${level} %`);
        inWindow(b, `send button at ${level} %`, b['send-button']);
        const bottom = await page.locator('.window').evaluate((el) => el.getBoundingClientRect().bottom);
        assert.ok(Math.abs(bottom - b.innerHeight) < 1, `the window fills the height at ${level} % (${bottom} of ${b.innerHeight})`);
      }
      await page.keyboard.press('Control+0');
      await waitFor('actual size again', async () => (await page.evaluate(() => document.documentElement.dataset.zoom)) === '100');
    });

    test(`${lang} ${at}: the View menu acts on a tool page`, async () => {
      await openSession(lang, size, `Tool page ${lang} ${at}`);
      const mainPage = () => page.getByTestId('main-view').getAttribute('data-page');
      for (const [how, run, shown] of [
        ['the menu item', async () => (await viewMenuItem('toggleFileTree')).click(), 'inspector'],
        ['Ctrl+J', () => page.keyboard.press('Control+j'), 'bottom-dock'],
        ['Ctrl+\\', () => page.keyboard.press('Control+Backslash'), 'inspector'],
      ]) {
        // In a narrow window the pages are in the drawer.
        if (size.width <= 980) await page.getByTestId('titlebar-sidebar').click();
        await page.getByTestId('nav-integrations').click();
        await waitFor('integrations shown', async () => (await mainPage()) === 'integrations');
        await waitFor(`no ${shown} on the tool page`, async () => (await page.getByTestId(shown).count()) === 0);
        await run();
        await waitFor(`${how} brings the chat back`, async () => (await mainPage()) === 'session');
        await page.getByTestId(shown).waitFor({ timeout: 10000 });
      }
      await shot(`toolpage-${lang}-${at}`);
    });

    test(`${lang} ${at}: launcher buttons and the back-to-latest pill cover no message; a long paste folds`, async () => {
      const view = await openSession(lang, size, `Overlap ${lang} ${at}`);
      // A first message long enough to reach the column's right edge.
      await send(view, 'A first message that runs all the way across the column so that its end reaches the corner of the window where the buttons are '.repeat(2));
      const b = await boxes(['launcher-terminal', 'launcher-inspector']);
      const bubbles = await view.locator('.tl-bubble, [data-testid=assistant-message]').evaluateAll((els) =>
        els.map((el) => {
          const r = el.getBoundingClientRect();
          return { top: r.top, bottom: r.bottom, left: r.left, right: r.right };
        }),
      );
      for (const m of bubbles) {
        assert.ok(!overlap(b['launcher-terminal'], m), `terminal button over a message ${JSON.stringify(m)}`);
        assert.ok(!overlap(b['launcher-inspector'], m), `inspector button over a message ${JSON.stringify(m)}`);
      }
      await shot(`launcher-${lang}-${at}`);

      // A 5,000-line paste: its first lines, then "show all"; the view follows the answer.
      const paste = Array.from({ length: 5000 }, (_, i) => `pasted line ${i + 1}`).join('\n');
      await provider.setScript([answer(['The ', 'paste ', 'is ', 'read.'], 80)]);
      await page.getByTestId('send-button').waitFor();
      // Pasted: the whole text arrives in one input event.
      await page.getByTestId('composer-input').evaluate((el, text) => {
        Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(el, text);
        el.dispatchEvent(new Event('input', { bubbles: true }));
      }, paste);
      await page.getByTestId('send-button').click();
      await view.getByTestId('assistant-message').last().getByText('The paste is read.').waitFor({ timeout: 20000 });
      const folded = view.getByTestId('user-message').last();
      const toggle = folded.getByTestId('fold-toggle');
      await toggle.waitFor();
      assert.match(await toggle.textContent(), L.showAll);
      const height = await folded.evaluate((el) => el.getBoundingClientRect().height);
      assert.ok(height < 400, `folded message ${height}px high`);
      assert.equal(await folded.getByText('pasted line 13', { exact: false }).count(), 0);
      // The answer is in view at the bottom.
      const fromBottom = () => view.getByTestId('session-scroll').evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight);
      await waitFor('the view following the answer to the bottom', async () => (await fromBottom()) < 48, 3000);
      await assert.doesNotReject(view.getByTestId('assistant-message').last().getByText('The paste is read.').isVisible());
      await shot(`long-paste-${lang}-${at}`);
      // Opened, the view stays at the fold: the lines shown before stay put and the next ones
      // follow below them, not the message's far end.
      const scroller = view.getByTestId('session-scroll');
      const topOf = (locator) => locator.evaluate((el) => el.getBoundingClientRect().top);
      const inView = (text) =>
        scroller.evaluate((sc, t) => {
          const r = sc.getBoundingClientRect();
          const walker = document.createTreeWalker(sc, NodeFilter.SHOW_TEXT);
          for (let n = walker.nextNode(); n; n = walker.nextNode()) {
            const at = n.textContent.indexOf(t);
            if (at < 0) continue;
            const range = document.createRange();
            range.setStart(n, at);
            range.setEnd(n, at + t.length);
            const b = range.getBoundingClientRect();
            return b.bottom > r.top && b.top < r.bottom;
          }
          return false;
        }, text);
      const textTop = await topOf(folded.getByTestId('folded-text'));
      await toggle.click();
      await waitFor('the whole message', async () => (await folded.getByTestId('folded-text').getAttribute('data-open')) === 'true');
      assert.equal(await toggle.textContent(), L.less);
      await new Promise((r) => setTimeout(r, 800)); // the list measures the grown row
      assert.ok(Math.abs((await topOf(folded.getByTestId('folded-text'))) - textTop) < 2, 'the opened text starts where it did');
      assert.equal(await inView('pasted line 13\n'), true, 'the first line past the fold is in view');
      assert.equal(await inView('pasted line 4990'), false, 'the end of the message is not what the view shows');
      await shot(`long-paste-open-${lang}-${at}`);
      await folded.getByText('pasted line 5000').waitFor();

      // Scrolled up into the open message, the pill is shown and covers no message.
      await view.getByTestId('session-scroll').evaluate((el) => {
        el.scrollTop = el.scrollHeight / 2;
        el.dispatchEvent(new Event('scroll'));
      });
      const pill = page.getByTestId('jump-to-latest');
      await pill.waitFor();
      const p = await pill.evaluate((el) => el.getBoundingClientRect().toJSON());
      const sc = await view.getByTestId('session-scroll').evaluate((el) => el.getBoundingClientRect().toJSON());
      assert.ok(p.top >= sc.bottom - 0.5, `the pill ${JSON.stringify(p)} lies below the messages ${JSON.stringify(sc)}`);
      await shot(`back-to-latest-${lang}-${at}`);
      await pill.click();
      await pill.waitFor({ state: 'detached' });
      // Folded again from the message's end, the toggle stays where it was pressed.
      await toggle.scrollIntoViewIfNeeded();
      const toggleTop = await topOf(toggle);
      await toggle.click();
      await waitFor('folded again', async () => (await folded.getByTestId('folded-text').getAttribute('data-open')) === 'false');
      await new Promise((r) => setTimeout(r, 800));
      // (Unless all that is left fits from the top: then the view starts there, the toggle in view.)
      const atTop = (await scroller.evaluate((el) => el.scrollTop)) === 0;
      const toggleNow = await topOf(toggle);
      const box = await scroller.evaluate((el) => el.getBoundingClientRect().toJSON());
      assert.ok(Math.abs(toggleNow - toggleTop) < 2 || (atTop && toggleNow < toggleTop && toggleNow >= box.top), `the toggle stays under the pointer (${toggleTop} → ${toggleNow})`);
      assert.equal(await inView('pasted line 12'), true, 'the folded lines are in view above it');
    });
  }

  test(`${lang} 700x500: with the inspector open every control is reachable and the View menu fits`, async () => {
    const size = { width: 700, height: 500 };
    const view = await openSession(lang, size, `Small ${lang}`);
    await page.getByTestId('launcher-inspector').click();
    await page.getByTestId('inspector').waitFor();
    const b = await boxes(['send-button', 'composer-input', 'titlebar', 'inspector']);
    inWindow(b, 'send button', b['send-button']);
    inWindow(b, 'composer', b['composer-input']);
    // Beside the inspector, not under it: the Send button is what a press there reaches.
    assert.ok(b['send-button'].right <= b.inspector.left + 0.5, `send ${JSON.stringify(b['send-button'])} left of the inspector ${JSON.stringify(b.inspector)}`);
    assert.ok(b['composer-input'].right <= b.inspector.left + 0.5, 'the composer left of the inspector');
    const hit = await page.getByTestId('send-button').evaluate((el) => {
      const r = el.getBoundingClientRect();
      const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      return el.contains(top);
    });
    assert.equal(hit, true, 'nothing lies over the Send button');
    // The placeholder fits its field's one line (a shorter one where the long one would be cut).
    const fits = await page.getByTestId('composer-input').evaluate((el) => {
      const style = getComputedStyle(el);
      const ctx = document.createElement('canvas').getContext('2d');
      ctx.font = `${style.fontStyle} ${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
      const room = el.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
      return { text: el.placeholder, width: ctx.measureText(el.placeholder).width, room };
    });
    assert.ok(fits.text.length > 0 && fits.width <= fits.room, `placeholder ${JSON.stringify(fits)}`);
    await shot(`small-inspector-${lang}`);
    // The composer can be used with the inspector open.
    await page.getByTestId('composer-input').fill('From a small window');
    await page.getByTestId('send-button').click();
    await waitFor('sent', async () => (await view.getByTestId('user-message').count()) > 0);
    // The View menu stays inside the window, and its last item can be reached and pressed.
    await page.getByTestId('menu-view').click();
    const menu = page.locator('.menu[role=menu]');
    const m = await menu.evaluate((el) => el.getBoundingClientRect().toJSON());
    assert.ok(m.bottom <= size.height + 0.5, `the menu ${JSON.stringify(m)} ends inside the window`);
    // The menu says that it goes on below; pressing that mark scrolls on.
    const below = page.getByTestId('menu-more-below');
    await below.waitFor();
    assert.equal(await page.getByTestId('menu-more-above').count(), 0);
    await shot(`small-view-menu-more-${lang}`);
    const scrolled = () => menu.evaluate((el) => el.scrollTop);
    await below.click();
    await waitFor('scrolled on', async () => (await scrolled()) > 0);
    await page.getByTestId('menu-more-above').waitFor();
    const full = page.getByTestId('menuitem-fullScreen');
    await full.scrollIntoViewIfNeeded();
    const f = await full.evaluate((el) => el.getBoundingClientRect().toJSON());
    assert.ok(f.bottom <= size.height + 0.5 && f.top >= 0, 'Full Screen is in view');
    // At its end the mark below is gone.
    await waitFor('no mark below at the end', async () => (await below.count()) === 0);
    await shot(`small-view-menu-${lang}`);
    await page.getByTestId('menuitem-zoomIn').scrollIntoViewIfNeeded();
    await page.getByTestId('menuitem-zoomIn').click();
    await waitFor('zoomed', async () => (await page.evaluate(() => document.documentElement.dataset.zoom)) === '110');
    const z = await boxes(['send-button', 'titlebar']);
    inWindow(z, 'send button at 110 %', z['send-button']);
    inWindow(z, 'title bar at 110 %', z.titlebar);
    await shot(`small-zoom-110-${lang}`);
  });
}

test('with the connection bar shown at 120 % the title bar and the composer stay in the window', async () => {
  await openSession('en-US', { width: 900, height: 700 }, 'Connection bar');
  for (let i = 0; i < 2; i++) await (await viewMenuItem('zoomIn')).click();
  await waitFor('zoom 120', async () => (await page.evaluate(() => document.documentElement.dataset.zoom)) === '120');
  appAway = true;
  assertCleanExit(await stopApp(app), app);
  await page.getByTestId('connection-bar').waitFor({ timeout: 20000 });
  const b = await boxes(['titlebar', 'connection-bar', 'composer-input']);
  assert.equal(b.overflow, false);
  inWindow(b, 'title bar', b.titlebar);
  inWindow(b, 'connection bar', b['connection-bar']);
  inWindow(b, 'composer', b['composer-input']);
  await shot('connection-bar-120');
  app = null;
});
