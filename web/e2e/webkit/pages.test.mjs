// Every page of the sidebar in WebKitGTK, the engine of the app's own window, against the real
// binary: in English at 1440×900 and in Chinese at 900×700 (where the sidebar is a drawer), each
// page shows its own content read from the app (the project, its changes, the model, the
// settings' sections one by one; a search finds its text), without an uncaught page error or an
// error on screen.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { invokeNative } from '../support.mjs';
import { assertPageClean, goTo, KEY, openWebKit, revealed, signIn, startApp, tid, until } from './support.mjs';

const LOOKS = [
  { language: 'en-US', size: { width: 1440, height: 900 } },
  { language: 'zh-CN', size: { width: 900, height: 700 } },
];

// Each page: its root, and what shows that it has read its content.
const PAGES = [
  { id: 'welcome', root: 'welcome-page', content: tid('composer-input') },
  { id: 'projects', root: 'projects-page', content: tid('project-row') },
  { id: 'search', root: 'search-page', content: tid('search-query') },
  { id: 'source-control', root: 'source-control-page', content: tid('scm-row') },
  { id: 'models', root: 'models-page', content: tid('model-card') },
  { id: 'skills', root: 'skills-page', content: `${tid('skills-empty')}, ${tid('skill-card')}` },
  { id: 'integrations', root: 'integrations-page', content: tid('mcp-empty') },
  { id: 'automation', root: 'automation-page', content: tid('automation-card') },
  { id: 'artifacts', root: 'artifacts-page', content: tid('artifacts-empty') },
  { id: 'settings', root: 'settings-window', content: tid('settings-title') },
];

let app, proj, kit, page, shot;

const git = (...args) => execFileSync('git', ['-c', 'user.name=t', '-c', 'user.email=t@example.com', ...args], { cwd: proj, encoding: 'utf8' });

before(async () => {
  app = await startApp();
  proj = join(app.root, 'home', 'proj');
  mkdirSync(join(proj, 'src'), { recursive: true });
  writeFileSync(join(proj, 'src', 'main.py'), 'print("hello")\n');
  git('init', '-q', '-b', 'main');
  git('add', '.');
  git('commit', '-q', '-m', 'start');
  // A change for source control, a text for the search.
  writeFileSync(join(proj, 'src', 'main.py'), 'print("hello")\nprint("needle in webkit")\n');
  await invokeNative(app, 'register_workspace', { rootPath: proj });
  const provider = await invokeNative(app, 'create_provider', {
    input: { name: 'Loopback', protocol: 'openai', base_url: 'http://127.0.0.1:1/v1', api_key: 'sk-webkit', default_headers_json: '{}', timeout_ms: 30000, max_retries: 0 },
  });
  await invokeNative(app, 'create_model', { input: { provider_id: provider.id, model_key: 'loop-1', display_name: 'Loop', endpoint_mode: 'chat_completions' } });
  ({ kit, page, shot } = await openWebKit('pages', { size: LOOKS[0].size, reducedMotion: true }));
});

after(async () => {
  await kit?.stop();
  const exit = await app?.stop();
  assert.equal(exit?.code, 0, `kestrune did not exit cleanly:\n${app?.output}`);
});

/** Opens the app in `language` at `size`, signed in, with the project chosen. */
async function openIn({ language, size }) {
  await page.setSize(size);
  await signIn(page, app.address, { language });
  await page.eval((p) => localStorage.setItem('kestrune.workspacePath', p), proj);
  await page.reload();
  await page.waitFor(tid('main-layout'), { timeoutMs: 30000 });
  await revealed(page);
  assert.equal(await page.eval(() => document.documentElement.lang), language);
}

for (const look of LOOKS) {
  const at = `${look.language} ${look.size.width}x${look.size.height}`;

  test(`${at}: the app opens signed in on the project`, async () => {
    await openIn(look);
    await assertPageClean(page, `${at} after signing in`);
  });

  for (const { id, root, content } of PAGES) {
    test(`${at}: the ${id} page shows its content`, async () => {
      await goTo(page, id, look.size);
      await page.waitFor(tid(root));
      await page.waitFor(content, { timeoutMs: 20000 });
      if (id === 'search') {
        await page.click(tid('search-mode-content'));
        await page.fill(tid('search-query'), 'needle in webkit');
        await page.keys(KEY.Enter);
        await page.waitFor(tid('search-row'), { text: 'main.py', timeoutMs: 20000 });
        // The first hit's lines are shown beside the list.
        await page.waitFor(tid('search-preview-lines'), { text: 'needle in webkit', timeoutMs: 20000 });
      }
      if (id === 'settings') {
        // Every section of the settings, one after the other.
        const sections = await page.eval(() => [...document.querySelectorAll('[data-testid^="settings-nav-"]')].map((b) => b.dataset.testid));
        assert.ok(sections.length >= 10, `sections: ${sections.join(', ')}`);
        for (const section of sections) {
          await page.click(tid(section));
          await until(`the ${section} section`, async () => (await page.attr(tid(section), 'aria-current')) === 'page');
          await until(`the ${section} section's body`, () =>
            page.eval(() => (document.querySelector('.settings-body')?.innerText ?? '').trim().length > 0),
          );
          await assertPageClean(page, `${at} settings ${section}`);
        }
        await shot(`${look.language}-${look.size.width}-settings-last`);
        await page.click(tid(sections[0]));
      }
      await shot(`${look.language}-${look.size.width}-${id}`);
      await assertPageClean(page, `${at} on the ${id} page`);
      if (id === 'settings') {
        await page.click(tid('settings-close'));
        await page.waitFor(tid('settings-window'), { gone: true });
      }
    });
  }
}
