// Debian's chromium through playwright-core (never a downloaded browser), with a fresh profile.
import { execFileSync } from 'node:child_process';
import { chromium } from 'playwright-core';

export function chromiumPath() {
  return execFileSync('which', ['chromium'], { encoding: 'utf8' }).trim();
}

// One chromium per test file, started with the file's first browser and shared by the rest: each
// browser a test opens is a context of its own, a fresh profile (cookies, storage, cache and
// permissions of its own), opened in a few tens of milliseconds where starting chromium takes one
// to two seconds of a busy core. Chromium ends a moment after the file's last context closes (so a
// test that closes one browser and opens the next keeps it), which lets the file's process end.
const IDLE_CLOSE_MS = 1000;
let shared = null; // Promise<Browser>
let open = 0;
let idleTimer = null;

function sharedChromium() {
  if (!shared) {
    const launching = chromium.launch({
      executablePath: chromiumPath(),
      headless: true,
      args: [
        '--headless',
        '--no-sandbox',
        '--disable-gpu',
        '--no-first-run',
        '--disable-background-networking',
        '--disable-component-update',
        '--disable-sync',
      ],
    });
    shared = launching;
    launching.then(
      (b) =>
        b.on('disconnected', () => {
          if (shared === launching) shared = null;
        }),
      () => {
        if (shared === launching) shared = null;
      },
    );
  }
  return shared;
}

function closeWhenIdle() {
  clearTimeout(idleTimer);
  idleTimer = setTimeout(async () => {
    idleTimer = null;
    if (open > 0 || !shared) return;
    const closing = shared;
    shared = null;
    await (await closing.catch(() => null))?.close().catch(() => {});
  }, IDLE_CLOSE_MS);
}

/**
 * A fresh browser profile. `options` adds context options (a time zone, permissions) to the
 * defaults. Pages ask for reduced motion unless told otherwise: the lock screen's logo flight takes
 * seconds, and no test but the one about it should wait for it at every sign-in.
 */
export async function launchBrowser(options = {}) {
  clearTimeout(idleTimer);
  idleTimer = null;
  open++;
  let context;
  try {
    const browser = await sharedChromium();
    context = await browser.newContext({ viewport: { width: 1280, height: 800 }, reducedMotion: 'reduce', ...options });
  } catch (e) {
    open--;
    closeWhenIdle();
    throw e;
  }
  let closed = false;
  return {
    context,
    async close() {
      if (closed) return;
      closed = true;
      try {
        await context.close();
      } finally {
        open--;
        if (open === 0) closeWhenIdle();
      }
    },
  };
}
