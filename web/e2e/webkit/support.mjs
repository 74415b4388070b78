// Set-up shared by the WebKitGTK suite: the real binary started headless in the runner's process
// group, a MiniBrowser page on it, the lock gate, the sidebar's pages and screenshots. The
// fake-provider helpers are the browser tests' own (../support.mjs).
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { AppProcess } from '../app-process.mjs';
import { screenshots } from '../support.mjs';
import { startWebKit, tid, until } from './webdriver.mjs';

export { tid, until } from './webdriver.mjs';
export { KEY } from './webdriver.mjs';

/** The page's NARROW_WIDTH: at this width and below the sidebar is a drawer. */
const NARROW_WIDTH = 980;

/** Starts the app in the caller's process group (the runner ends the group if it is cut short). */
export function startApp(options = {}) {
  return AppProcess.start({ ...options, ownGroup: false });
}

/**
 * The display, the driver and one MiniBrowser page at `size`, with its screenshot helper:
 * `shot(name)` saves screenshots/webkit-<prefix>-<name>.png. `reducedMotion` turns GTK's
 * animations off, which the page reads as prefers-reduced-motion.
 */
export async function openWebKit(prefix, { size = { width: 1440, height: 900 }, reducedMotion = false } = {}) {
  const kit = await startWebKit({ reducedMotion });
  try {
    const page = await kit.open(size);
    const shot = (name) => page.screenshot(join(screenshots, `webkit-${prefix}-${name}.png`));
    return { kit, page, shot };
  } catch (error) {
    await kit.stop();
    throw error;
  }
}

/**
 * Opens the app at `address` and passes the lock gate: sets the PIN on a fresh data root, else
 * unlocks with it. `language` is stored first when given (the page starts in Chinese otherwise).
 */
export async function signIn(page, address, { language = null, account = 'tester', pin = '2468' } = {}) {
  await page.goto(address);
  if (language) {
    await page.eval((l) => localStorage.setItem('kestrune.locale', l), language);
    await page.reload();
  }
  await page.waitFor(`${tid('lock-screen')}, ${tid('main-layout')}`, { timeoutMs: 30000 });
  if (await page.find(tid('main-layout'))) return;
  const setup = (await page.attr(tid('lock-screen'), 'data-mode')) === 'setup';
  if (setup) await page.fill(tid('account'), account);
  await page.fill(tid('pin'), pin);
  await page.click(tid('lock-submit'));
  // The logo's flight to the main layout takes seconds unless motion is reduced.
  await page.waitFor(tid('main-layout'), { timeoutMs: 30000 });
  await revealed(page);
}

/**
 * Waits until the hand-over from the lock screen has ended (its mark is gone from the document)
 * and the main layout is drawn in full: until then its body may still be transparent.
 */
export async function revealed(page) {
  await until('the main layout revealed', () =>
    page.eval(() => {
      const layout = document.querySelector('[data-testid="main-layout"]');
      return !document.documentElement.hasAttribute('data-kestrune-entry') && layout && getComputedStyle(layout).opacity === '1';
    }),
  15000);
}

export const isNarrow = (size) => size.width <= NARROW_WIDTH;

/** The page `main-view` says it shows. */
export const shownPage = (page) => page.attr(tid('main-view'), 'data-page');

/**
 * Goes to a sidebar page (opening the drawer first in a narrow window) and waits until it shows
 * and the drawer has closed; the settings open as a window over the page that was shown.
 */
export async function goTo(page, id, size) {
  if (isNarrow(size) && !(await page.find(tid(`nav-${id}`)))) await page.click(tid('titlebar-sidebar'));
  await page.click(tid(`nav-${id}`));
  if (id === 'settings') await page.waitFor(tid('settings-window'));
  else await until(`the ${id} page`, async () => (await shownPage(page)) === id);
  // The drawer steps aside once a page is chosen.
  if (isNarrow(size)) await page.waitFor(tid('sidebar'), { gone: true });
}

/** Toasts the page shows as errors, by their text. */
export function errorToasts(page) {
  return page.eval(() => [...document.querySelectorAll('[data-testid="toast"].error')].map((t) => t.innerText));
}

/** Fails with the page's errors since the last check, and with any error toast on screen. */
export async function assertPageClean(page, where) {
  assert.deepEqual(await page.takeErrors(), [], `the page reported errors (${where})`);
  assert.deepEqual(await errorToasts(page), [], `the page shows an error (${where})`);
}
