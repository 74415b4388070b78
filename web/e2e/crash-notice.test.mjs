// Kestrune started again after it was killed, in a real browser against the real binary, in both
// languages at 1440×900 and 900×700: the notice that the sessions were restored reads as news, not
// as a failure, in the page's language only, at the top of the window, clear of the composer and
// its Send button, which stays free to press.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { newRoot, startApp } from './app-support.mjs';
import { bridgeRecorder, chatAnswer, chatPath, closeAll, invokeNative, openOnSession, openPage, screenshotter, setUpLoopbackProject, startFakeProvider } from './support.mjs';

let root, proj, app, provider, browser, page, session;
const bridge = bridgeRecorder({ console: ['error'], labelConsole: true });
const { errors } = bridge;
const shot = screenshotter('crash-notice', () => page);

const NOTICE = {
  'en-US': "The previous run didn't exit cleanly. Your sessions have been restored.",
  'zh-CN': '上次运行未正常退出，会话已恢复',
};

before(async () => {
  root = newRoot('kestrune-crash-notice-e2e-');
  proj = join(root, 'home', 'proj');
  mkdirSync(proj, { recursive: true });
  writeFileSync(join(proj, 'README.md'), '# proj\n');
  provider = await startFakeProvider(root, [{ method: 'POST', path: chatPath, events: chatAnswer(['Fine.']) }]);
  app = await startApp(root);
  const workspace = await setUpLoopbackProject(bridge, app, provider, proj);
  session = await invokeNative(app, 'create_session', { input: { title: 'Before the crash', mode: 'daily', workspace_id: workspace.id } });
  // Killed outright: no clean exit, so the next start finds the run's marker.
  const port = app.port;
  await app.kill('SIGKILL');
  app = await startApp(root, { port });
});

after(() => closeAll({ browser, app, stops: [provider], folders: [root], errors }));

const overlap = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
const box = (locator) => locator.evaluate((el) => el.getBoundingClientRect().toJSON());

for (const [lang, text] of Object.entries(NOTICE)) {
  for (const size of [
    { width: 1440, height: 900 },
    { width: 900, height: 700 },
  ]) {
    const at = `${size.width}x${size.height}`;
    test(`${lang} ${at}: the sessions-restored notice is news at the top, clear of Send`, async () => {
      await browser?.close();
      ({ browser, page } = await openPage(bridge, { size }));
      const view = await openOnSession(page, app, { sessionId: session.id, workspacePath: proj, language: lang });
      await view.waitFor({ timeout: 20000 });
      const toast = page.getByTestId('toast').filter({ hasText: text });
      await toast.waitFor({ timeout: 20000 });
      assert.equal(await toast.getAttribute('data-kind'), 'info');
      assert.equal(await toast.evaluate((el) => el.classList.contains('error')), false);
      const t = await box(toast);
      const send = await box(page.getByTestId('send-button'));
      const composer = await box(page.getByTestId('composer'));
      assert.ok(!overlap(t, send), `the notice ${JSON.stringify(t)} over Send ${JSON.stringify(send)}`);
      assert.ok(!overlap(t, composer), 'the notice over the composer');
      assert.ok(t.top >= 0 && t.bottom <= size.height / 2 && t.left >= 0 && t.right <= size.width, `the notice ${JSON.stringify(t)} at the top of the window`);
      const hit = await page.getByTestId('send-button').evaluate((el) => {
        const r = el.getBoundingClientRect();
        return el.contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2));
      });
      assert.equal(hit, true, 'Send can be pressed while the notice shows');
      if (lang === 'zh-CN') assert.doesNotMatch(await toast.innerText(), /[A-Za-z]{2,}/);
      await shot(`${lang}-${at}`);
    });
  }
}
