// The hand-over from the lock screen to the main layout in a real browser against the real binary
// (headless: the window calls answer null): the window is asked for its flight size first and let
// go when the lock screen leaves; the form's logo flies to the title bar's brand mark for 5.2 s, or
// with reduced motion the layout fades in at once; the window's body is never empty meanwhile (the
// layout's outline stands under the logo until the layout, drawn from its first frame, takes over);
// every way in ends in the main layout with no transition mark left behind, and a second way in
// after Log Out runs the hand-over again, the PIN field taking the keys as the account is known.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { AppProcess } from './app-process.mjs';
import { launchBrowser } from './browser.mjs';
import { bridgeRecorder, logOut, presetStorage, screenshotter, closeAll } from './support.mjs';

let app, browser, page;
const bridge = bridgeRecorder({ console: ['error'], labelConsole: true });
const { errors, bodies } = bridge;
const shot = screenshotter('entry', () => page);
const waitFor = (what, check, timeoutMs = 20000) => bridge.until(what, check, timeoutMs, { intervalMs: 25 });

before(async () => {
  app = await AppProcess.start();
});

after(() => closeAll({ browser, app, errors }));

/** A fresh browser with or without reduced motion, recording the document's entry marks and the flying logo. */
async function openBrowser({ reducedMotion, size = { width: 1440, height: 900 }, language = 'en-US' }) {
  await browser?.close();
  browser = await launchBrowser({ reducedMotion });
  page = bridge.watch(await browser.context.newPage());
  await page.setViewportSize(size);
  await presetStorage(page, { 'kestrune.locale': language });
  await page.addInitScript(() => {
    const seen = [];
    window.__entry = seen;
    const note = () => {
      const mark = document.documentElement?.getAttribute('data-kestrune-entry') ?? null;
      const flying = document.querySelectorAll('.entry-flight').length;
      const last = seen.at(-1) ?? { mark: null, flying: 0 };
      if (last.mark !== mark || last.flying !== flying) {
        const outline = document.querySelector('[data-testid=entry-skeleton]');
        const layout = document.querySelector('[data-testid=main-layout]');
        seen.push({
          mark,
          flying,
          at: performance.now(),
          main: !!layout,
          outline: outline ? getComputedStyle(outline).display !== 'none' : null,
          outlineWords: outline ? outline.innerText.trim() : null,
          layoutOpacity: layout ? Number(getComputedStyle(layout).opacity) : null,
        });
      }
    };
    // The document element does not exist yet when this runs: watch the whole document.
    new MutationObserver(note).observe(document, { subtree: true, childList: true, attributes: true, attributeFilter: ['data-kestrune-entry'] });
  });
}

const marks = () => page.evaluate(() => window.__entry);
const flightCalls = () => bodies('set_window_flight_mode').map((b) => b.active);
const entryMark = () => page.evaluate(() => document.documentElement.getAttribute('data-kestrune-entry'));

/** The main layout shown, and the hand-over over: no mark, no flying logo, the brand mark visible. */
async function expectSettledMainLayout() {
  await page.getByTestId('main-layout').waitFor({ timeout: 20000 });
  await waitFor('the marks cleared', async () => (await entryMark()) === null);
  assert.equal(await page.locator('.entry-flight').count(), 0);
  assert.equal(await page.getByTestId('lock-screen').count(), 0);
  const visible = await page.locator('[data-testid=titlebar] .brand-mark').evaluate((el) => getComputedStyle(el).visibility);
  assert.equal(visible, 'visible');
  const opacity = await page.getByTestId('main-layout').evaluate((el) => getComputedStyle(el).opacity);
  assert.equal(opacity, '1');
}

async function submitPin(pin) {
  await page.getByTestId('account').fill('tester');
  await page.getByTestId('pin').fill(pin);
  await page.getByTestId('lock-submit').click();
}

test('set-up with full motion: the logo flies to the brand mark, then the layout is revealed', async () => {
  await openBrowser({ reducedMotion: 'no-preference' });
  await page.goto(app.address);
  await page.locator('[data-testid=lock-screen][data-mode=setup]').waitFor({ timeout: 15000 });
  const callsBefore = flightCalls().length;
  await submitPin('2468');
  await waitFor('the flight', async () => (await page.locator('.entry-flight').count()) === 1);
  // The form keeps no second way in while the logo flies.
  assert.equal(await page.getByTestId('lock-submit').isDisabled(), true);
  await page.waitForTimeout(2400);
  await shot('flight-1440x900');
  await expectSettledMainLayout();
  await shot('landed-1440x900');

  const seen = await marks();
  const sequence = seen.map((s) => s.mark).filter((m, i, all) => m !== all[i - 1]);
  assert.deepEqual(sequence, ['preparing', 'flying', 'landing', 'revealing', 'entering', 'reveal', null], JSON.stringify(seen));
  const at = (mark) => seen.find((s) => s.mark === mark);
  // The flight runs its course before the landing (5.2 s planned, 0.6 s of grace at most).
  const flight = at('landing').at - at('flying').at;
  assert.ok(flight >= 5000 && flight < 5200 + 600 + 1500, `flight took ${flight} ms`);
  assert.ok(at('landing').flying === 1 && at('revealing').flying === 1, 'the logo stays on the mark until the layout takes over');
  assert.equal(at('revealing').main, false, 'the lock screen was still shown when revealing began');
  assert.equal(at('entering').main, true);
  assert.equal(at('entering').flying, 0, 'the flying logo left with the lock screen');
  // Never an empty body: the outline of the layout stands from the flight on, and the layout is
  // drawn from its first frame (a loaded machine may take seconds to play the reveal).
  // The outline stays over the body until the layout has been drawn under it, and says what is
  // happening.
  for (const mark of ['flying', 'landing', 'revealing', 'entering']) {
    assert.equal(at(mark).outline, true, `the outline at ${mark}`);
    assert.equal(at(mark).outlineWords, 'Opening Kestrune…', `the outline's words at ${mark}`);
  }
  assert.equal(at('reveal').outline, false, 'the outline leaves once the layout is drawn');
  assert.ok(at('entering').layoutOpacity > 0.5, `the layout drawn at once (${at('entering').layoutOpacity})`);
  // The window: flight size asked for once at the start, let go once the lock screen left.
  assert.deepEqual(flightCalls().slice(callsBefore), [true, false]);
});

test('unlock with reduced motion: no flight, the layout fades in', async () => {
  await openBrowser({ reducedMotion: 'reduce', size: { width: 900, height: 700 }, language: 'zh-CN' });
  await page.goto(app.address);
  await page.locator('[data-testid=lock-screen][data-mode=unlock]').waitFor({ timeout: 15000 });
  const callsBefore = flightCalls().length;
  await submitPin('2468');
  await expectSettledMainLayout();
  const seen = await marks();
  const sequence = seen.map((s) => s.mark).filter((m, i, all) => m !== all[i - 1]);
  assert.deepEqual(sequence, ['preparing', 'revealing', 'entering', 'reveal', null], JSON.stringify(seen));
  assert.ok(seen.every((s) => s.flying === 0), 'nothing flies');
  for (const mark of ['revealing', 'entering']) {
    assert.equal(seen.find((s) => s.mark === mark).outline, true, `the outline at ${mark}`);
    assert.equal(seen.find((s) => s.mark === mark).outlineWords, '正在打开 Kestrune…', `the outline's words at ${mark}`);
  }
  assert.deepEqual(flightCalls().slice(callsBefore), [true, false]);
  await shot('reduced-900x700');

  // Log Out and in again: the hand-over runs once more, from its start.
  await page.evaluate(() => (window.__entry.length = 0));
  // The user menu sits in the sidebar, which a narrow window hides.
  await page.setViewportSize({ width: 1440, height: 900 });
  await logOut(page);
  await page.locator('[data-testid=lock-screen][data-mode=unlock]').waitFor();
  assert.equal(await entryMark(), null);
  await submitPin('2468');
  await expectSettledMainLayout();
  const again = (await marks()).map((s) => s.mark).filter((m, i, all) => m !== all[i - 1]);
  assert.deepEqual(again, ['preparing', 'revealing', 'entering', 'reveal', null]);
});

test('a wrong PIN starts nothing; a reload inside the window session skips the hand-over', async () => {
  const callsBefore = flightCalls().length;
  await page.setViewportSize({ width: 1440, height: 900 });
  await page.evaluate(() => (window.__entry.length = 0));
  await page.reload();
  await page.getByTestId('main-layout').waitFor({ timeout: 15000 });
  await page.waitForTimeout(300);
  assert.deepEqual(await marks(), []);
  assert.deepEqual(flightCalls().slice(callsBefore), []);

  // The account as the set-up form keeps it (this browser's profile unlocked without one).
  await page.evaluate(() => localStorage.setItem('kestrune.gate.account', 'tester'));
  await logOut(page);
  await page.locator('[data-testid=lock-screen][data-mode=unlock]').waitFor();
  // The account is known: the PIN field has the keys.
  assert.equal(await page.getByTestId('account').inputValue(), 'tester');
  await waitFor('the PIN field focused', () => page.getByTestId('pin').evaluate((el) => el === document.activeElement));
  await page.keyboard.type('1111');
  assert.equal(await page.getByTestId('pin').inputValue(), '1111');
  await submitPin('1111');
  await page.getByTestId('lock-error').waitFor();
  assert.equal(await entryMark(), null);
  assert.deepEqual(flightCalls().slice(callsBefore), []);
});
