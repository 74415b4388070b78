// The welcome page, the in-page file dialog, the first-message flow, the file tree and the
// projects page in a real browser against the real binary, with the loopback fake provider as the
// model server.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { AppProcess } from './app-process.mjs';
import { launchBrowser } from './browser.mjs';
import { bridgeRecorder, invokeNative as invokeWith, screenshots, setPin, startFakeProvider, streamsDir, chooseTheme, closeAll, goToFolderInPicker } from './support.mjs';

const HOME_REFUSED = '主文件夹不能作为项目文件夹，请选择其中的一个文件夹。';

let app, browser, page, fake, home, proj;
const bridge = bridgeRecorder({ console: ['error', 'warning'], labelConsole: true });
const { calls, errors, called, until } = bridge;

const invokeNative = (name, args) => invokeWith(app, name, args);
const argsOf = (call) => JSON.parse(call.body);
const toastWith = (text) => page.getByTestId('toast').filter({ hasText: text });

before(async () => {
  fake = await startFakeProvider(null, [{ method: 'POST', path: '/v1/chat/completions', stream: 'openai_chat_text.sse' }], { streams: streamsDir });
  app = await AppProcess.start();
  home = join(app.root, 'home');
  proj = join(home, 'proj');
  mkdirSync(join(proj, 'src'), { recursive: true });
  mkdirSync(join(proj, 'big'));
  mkdirSync(join(home, 'other'));
  writeFileSync(join(proj, 'notes.txt'), 'notes for the model\n');
  writeFileSync(join(proj, 'data.json'), '{"answer": 42}\n');
  writeFileSync(join(proj, 'empty.txt'), '');
  writeFileSync(join(proj, '.hidden'), 'secret');
  writeFileSync(join(proj, 'src', 'main.ts'), 'export const x = 1;\n');
  for (let i = 0; i < 700; i++) writeFileSync(join(proj, 'big', `f${String(i).padStart(3, '0')}.txt`), 'x');

  browser = await launchBrowser();
  await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: app.origin });
  page = bridge.watch(await browser.context.newPage());
});

after(() => closeAll({ browser, app, stops: [fake] }));

test('the welcome page greets, keeps its heading for the window session and asks for a model', async () => {
  await setPin(page, app.address, { account: 'alice', pin: '2468' });
  await page.getByTestId('welcome-page').waitFor({ timeout: 15000 });

  const key = await page.getByTestId('welcome-prompt').getAttribute('data-key');
  assert.match(key, /^welcomePrompt[1-4]$/);
  assert.equal(await page.evaluate(() => sessionStorage.getItem('kestrune.welcomePrompt')), key);
  const texts = { welcomePrompt1: '我们该做什么？', welcomePrompt2: '今天想创造些什么？', welcomePrompt3: '我能为你做些什么？', welcomePrompt4: '我们从哪里开始？' };
  assert.equal(await page.getByTestId('welcome-prompt').textContent(), texts[key]);

  const bar = page.getByTestId('no-model-bar');
  await bar.waitFor();
  assert.match(await bar.textContent(), /配置服务商/);
  assert.equal(await page.getByTestId('send-button').isDisabled(), true);
  assert.equal(await page.getByTestId('welcome-project-row').textContent(), '在项目或文件夹中工作');
  await page.screenshot({ path: join(screenshots, 'welcome-no-model.png') });

  await page.getByTestId('add-provider').click();
  await until('the models page', async () => (await page.getByTestId('main-view').getAttribute('data-page')) === 'models');

  // A reload in the same window session keeps the heading.
  await page.reload();
  await page.getByTestId('main-layout').waitFor({ timeout: 15000 });
  await page.getByTestId('nav-welcome').click();
  assert.equal(await page.getByTestId('welcome-prompt').getAttribute('data-key'), key);
});

test('a folder picked in the in-page picker becomes the workspace; the home folder is refused in the page\'s language and left unselected', async () => {
  const provider = await invokeNative('create_provider', {
    input: { name: 'Loopback', protocol: 'openai', base_url: `http://127.0.0.1:${fake.port}/v1`, api_key: 'sk-test', timeout_ms: 30000, max_retries: 0 },
  });
  const model = await invokeNative('create_model', {
    input: { provider_id: provider.id, model_key: 'gpt-4o-mini', display_name: 'Loopback Mini', endpoint_mode: 'chat_completions', capabilities: [] },
  });
  assert.equal(model.enabled, true);
  // The page asks for the models again when it mounts.
  await page.getByTestId('nav-projects').click();
  await page.getByTestId('nav-welcome').click();
  await page.getByTestId('no-model-bar').waitFor({ state: 'detached' });

  // The home folder: the picker starts there, and the native side refuses it.
  await page.getByTestId('welcome-project-row').click();
  await page.getByTestId('workspace-picker').waitFor();
  await page.getByTestId('workspace-open-folder').click();
  const picker = page.getByTestId('file-picker');
  await picker.waitFor();
  assert.equal(await picker.getAttribute('data-mode'), 'directory');
  await until('the home listing', async () => (await page.getByTestId('picker-path').inputValue()) === home);
  // Folders only, in name order.
  await until('the rows', async () => (await page.getByTestId('picker-row').count()) === 2);
  assert.deepEqual(await page.getByTestId('picker-row').evaluateAll((rows) => rows.map((r) => r.dataset.path)), [join(home, 'other'), proj]);
  await page.screenshot({ path: join(screenshots, 'welcome-picker-home.png') });
  await page.getByTestId('picker-confirm').click();
  await picker.waitFor({ state: 'detached' });
  await toastWith(HOME_REFUSED).waitFor();
  await until('register_workspace of home', async () => called('register_workspace').some((c) => argsOf(c).rootPath === home));
  // The refused folder is not chosen: the chip is as before, nothing is stored or recent, Send
  // stays off and the composer says why in place.
  assert.equal(await page.getByTestId('welcome-project-row').textContent(), '在项目或文件夹中工作');
  assert.equal(await page.evaluate(() => localStorage.getItem('kestrune.workspacePath')), null);
  assert.equal(await page.evaluate(() => localStorage.getItem('kestrune.recentFolders')), null);
  await page.getByTestId('composer-input').fill('hello');
  assert.equal(await page.getByTestId('send-button').isDisabled(), true);
  assert.equal(await page.getByTestId('composer-hint').textContent(), '请先选择或打开一个文件夹');
  await page.getByTestId('composer-input').press('Enter');
  await page.locator('[data-testid=composer-hint].kc-hint-alert').waitFor();
  assert.equal(await page.getByTestId('composer-input').inputValue(), 'hello');
  await page.setViewportSize({ width: 900, height: 700 });
  await page.screenshot({ path: join(screenshots, 'welcome-home-refused-900.png') });
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.getByTestId('composer-input').fill('');

  // By keyboard: down to "proj", Enter opens it, Backspace goes up, Enter again, Ctrl+Enter chooses.
  await page.getByTestId('welcome-project-row').click();
  await page.getByTestId('workspace-open-folder').click();
  await picker.waitFor();
  await until('the rows', async () => (await page.getByTestId('picker-row').count()) === 2);
  await page.getByTestId('picker-list').focus();
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter');
  await until('proj listed', async () => (await page.getByTestId('picker-path').inputValue()) === proj);
  assert.deepEqual(await page.getByTestId('picker-row').evaluateAll((rows) => rows.map((r) => r.textContent)), ['big', 'src']);
  // A folder of files only has no folders to choose; it is not called empty.
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter');
  await until('src listed', async () => (await page.getByTestId('picker-path').inputValue()) === join(proj, 'src'));
  assert.equal(await page.getByTestId('picker-empty').textContent(), '这里没有文件夹');
  await page.keyboard.press('Backspace');
  await until('proj again', async () => (await page.getByTestId('picker-path').inputValue()) === proj);
  await page.keyboard.press('Backspace');
  await until('home again', async () => (await page.getByTestId('picker-path').inputValue()) === home);
  // A typed path that does not exist shows the native error and keeps the dialog open.
  await page.getByTestId('picker-path').fill(join(home, 'missing'));
  await page.getByTestId('picker-path').press('Enter');
  await page.getByTestId('picker-error').waitFor();
  await page.getByTestId('picker-path').fill(proj);
  await page.getByTestId('picker-path').press('Enter');
  await until('proj by path', async () => (await page.getByTestId('picker-row').count()) === 2 && !(await page.getByTestId('picker-error').count()));
  await page.screenshot({ path: join(screenshots, 'welcome-picker-proj.png') });
  await page.getByTestId('picker-list').focus();
  await page.keyboard.press('Control+Enter');
  await picker.waitFor({ state: 'detached' });

  await until('register_workspace of proj', async () => called('register_workspace').some((c) => argsOf(c).rootPath === proj));
  // The chip follows once the page has read the registration's answer.
  await until('the chip names proj', async () => (await page.getByTestId('welcome-project-row').textContent()) === 'proj');
  const stored = await page.evaluate(() => ({
    path: localStorage.getItem('kestrune.workspacePath'),
    recent: JSON.parse(localStorage.getItem('kestrune.recentFolders') ?? '[]'),
  }));
  assert.equal(stored.path, proj);
  assert.deepEqual(stored.recent.map((r) => r.path), [proj]);
  const workspaces = await invokeNative('list_workspaces', {});
  assert.deepEqual(workspaces.map((w) => w.root_path), [proj]);

  // The picker drop-down shows both recent folders, the current one checked.
  await page.getByTestId('welcome-project-row').click();
  const recent = page.getByTestId('workspace-section-recent');
  await recent.waitFor();
  assert.deepEqual(await recent.getByTestId('workspace-row').evaluateAll((rows) => rows.map((r) => r.dataset.path)), [proj]);
  assert.equal(await recent.getByTestId('workspace-row').first().getByTestId('workspace-current').count(), 1);
  // "Add project" is off: the current folder is registered already.
  assert.equal(await page.getByTestId('workspace-new-project').isDisabled(), true);
  await page.screenshot({ path: join(screenshots, 'welcome-workspace-menu.png') });
  await page.keyboard.press('Escape');
  await page.getByTestId('workspace-picker').waitFor({ state: 'detached' });
});

/**
 * Holds the page's folder listings back until the test lets them go, as a slow machine would
 * answer them late: `hold(folder)` gives that folder's gate ({arrived, release()}); the caller
 * unroutes list_directory when done.
 */
async function holdListings() {
  const gates = new Map();
  await page.route('**/invoke/list_directory', async (route) => {
    const gate = gates.get(JSON.parse(route.request().postData() ?? '{}').path);
    if (gate) {
      gate.arrived = true;
      await gate.opened;
    }
    await route.continue();
  });
  return (folder) => {
    const gate = { arrived: false };
    gate.opened = new Promise((r) => (gate.release = r));
    gates.set(folder, gate);
    return gate;
  };
}

/**
 * Opens the folder picker from the welcome page with the home folder's listing held (`hold` from
 * holdListings) and puts the keyboard in its path field; resolves to {homeListing, field}.
 */
async function openPickerInField(hold) {
  const homeListing = hold(home);
  await page.getByTestId('welcome-project-row').click();
  await page.getByTestId('workspace-open-folder').click();
  await page.getByTestId('file-picker').waitFor();
  await until('the home listing asked for', () => homeListing.arrived);
  const field = page.getByTestId('picker-path');
  await field.click();
  return { homeListing, field };
}

test('a path typed while the picker still lists the home folder keeps the keyboard, and the folder is chosen only once it is listed', async () => {
  const hold = await holdListings();
  const registered = called('register_workspace').length;
  try {
    const { homeListing, field } = await openPickerInField(hold);
    // Half the path typed, then the home folder's rows arrive, then the rest.
    await field.press('Control+A');
    const half = Math.floor(proj.length / 2);
    await page.keyboard.type(proj.slice(0, half));
    homeListing.release();
    await until('the home rows', async () => (await page.getByTestId('picker-row').count()) > 0);
    await page.keyboard.type(proj.slice(half));
    assert.equal(await field.inputValue(), proj);
    assert.equal(await field.evaluate((el) => el === document.activeElement), true);

    // Gone to, the typed folder is not chosen before its rows are shown.
    const projListing = hold(proj);
    await page.keyboard.press('Enter');
    await until('the typed folder asked for', () => projListing.arrived);
    assert.equal(await page.getByTestId('picker-confirm').isDisabled(), true);
    await page.getByTestId('picker-list').focus();
    await page.keyboard.press('Control+Enter');
    assert.equal(await page.getByTestId('file-picker').count(), 1);
    projListing.release();
    await until('the typed folder listed', async () => !(await page.getByTestId('picker-confirm').isDisabled()));
    assert.deepEqual(await page.getByTestId('picker-row').evaluateAll((rows) => rows.map((r) => r.dataset.path)), [join(proj, 'big'), join(proj, 'src')]);
    await page.getByTestId('picker-confirm').click();
    await page.getByTestId('file-picker').waitFor({ state: 'detached' });
    await until('proj chosen again', () => called('register_workspace').length > registered);
    assert.deepEqual(called('register_workspace').slice(registered).map((c) => argsOf(c).rootPath), [proj]);
  } finally {
    await page.unroute('**/invoke/list_directory');
  }
});

test('the path field the user is in keeps its text and the keyboard when the home folder\'s rows arrive', async () => {
  const hold = await holdListings();
  try {
    // In the field, nothing typed yet, when the rows arrive.
    const { homeListing, field } = await openPickerInField(hold);
    homeListing.release();
    await until('the home rows', async () => (await page.getByTestId('picker-row').count()) > 0);
    assert.equal(await field.inputValue(), '');
    assert.equal(await field.evaluate((el) => el === document.activeElement), true);
    await page.keyboard.type(proj);
    await page.keyboard.press('Enter');
    await until('proj listed', async () => (await page.getByTestId('file-picker').getAttribute('data-folder')) === proj);
    assert.deepEqual(await page.getByTestId('picker-row').evaluateAll((rows) => rows.map((r) => r.dataset.path)), [join(proj, 'big'), join(proj, 'src')]);
    await page.getByTestId('picker-cancel').click();
    await page.getByTestId('file-picker').waitFor({ state: 'detached' });
    await page.getByTestId('workspace-picker').waitFor({ state: 'detached' });
  } finally {
    await page.unroute('**/invoke/list_directory');
  }
});

test('the first message creates a session, ingests both attachments in order and sends them', async () => {
  await page.getByTestId('attach-button').click();
  const picker = page.getByTestId('file-picker');
  await picker.waitFor();
  assert.equal(await picker.getAttribute('data-mode'), 'files');
  await page.getByTestId('picker-path').fill(proj);
  await page.getByTestId('picker-path').press('Enter');
  await until('proj files', async () => (await page.getByTestId('picker-path').inputValue()) === proj && (await page.getByTestId('picker-row').count()) === 5);
  // Folders first, then files; dot files are not listed.
  assert.deepEqual(await page.getByTestId('picker-row').evaluateAll((rows) => rows.map((r) => r.textContent)), [
    'big', 'src', 'data.json', 'empty.txt', 'notes.txt',
  ]);
  await page.getByTestId('picker-row').filter({ hasText: 'notes.txt' }).click();
  await page.getByTestId('picker-row').filter({ hasText: 'data.json' }).click();
  assert.equal(await page.getByTestId('picker-row').filter({ hasText: 'notes.txt' }).getAttribute('aria-selected'), 'true');
  await page.screenshot({ path: join(screenshots, 'welcome-picker-files.png') });
  await page.getByTestId('picker-confirm').click();
  await picker.waitFor({ state: 'detached' });
  const chips = page.getByTestId('attachment-chips');
  await chips.waitFor();
  assert.match(await chips.textContent(), /notes\.txt.*data\.json/);

  await page.getByTestId('composer-input').fill('  Summarise these two files  ');
  await page.screenshot({ path: join(screenshots, 'welcome-ready-to-send.png') });
  const sessionsBefore = called('create_session').length;
  await page.getByTestId('send-button').click();
  await until('the session page', async () => (await page.getByTestId('main-view').getAttribute('data-page')) === 'session');

  const create = argsOf(called('create_session')[sessionsBefore]);
  const workspaces = await invokeNative('list_workspaces', {});
  assert.deepEqual(create, { input: { title: 'Summarise these two files', mode: 'daily', workspace_id: workspaces[0].id } });
  await until('send_message', async () => called('send_message').length === 1);
  const order = calls.map((c) => c.name).filter((n) => ['create_session', 'ingest_artifact', 'send_message'].includes(n));
  assert.deepEqual(order.slice(-4), ['create_session', 'ingest_artifact', 'ingest_artifact', 'send_message']);
  assert.deepEqual(called('ingest_artifact').map((c) => argsOf(c).input.path), [join(proj, 'notes.txt'), join(proj, 'data.json')]);
  const send = argsOf(called('send_message')[0]).input;
  // The title task may rename the session after its turn, so it is found by id.
  const session = (await invokeNative('list_sessions', { limit: 10, offset: 0 })).find((s) => s.id === send.session_id);
  assert.ok(session, 'the session is listed');
  assert.equal(session.workspace_root_path, proj);
  for (const c of called('ingest_artifact')) assert.equal(argsOf(c).input.session_id, session.id);
  assert.equal(send.thread_id, session.root_thread_id);
  assert.equal(send.content, 'Summarise these two files');
  assert.equal(send.workspace_path, proj);
  const models = await invokeNative('list_models', {});
  assert.equal(send.model_id, models[0].id);
  assert.deepEqual(send.parts.map((p) => [p.type, p.filename]), [['artifact_ref', 'notes.txt'], ['artifact_ref', 'data.json']]);
  for (const p of send.parts) assert.match(p.artifact_id, /^[0-9a-f-]{36}$/);
  assert.equal(send.parts[0].mime_type.startsWith('text/'), true);

  // The message reaches the model server; when the turn ends the attachments are cleared.
  await until('the provider request', async () => fake.requests().some((r) => r.path === '/v1/chat/completions'), 30000);
  await until('attachments cleared', async () => page.evaluate(() => !document.querySelector('[data-testid=attachment-chips]')), 30000);
  await page.screenshot({ path: join(screenshots, 'welcome-session-opened.png') });
});

test('a failed ingest after the session was made shows its text there, keeps the message and sends nothing', async () => {
  await page.getByTestId('nav-welcome').click();
  await page.getByTestId('welcome-page').waitFor();
  await page.getByTestId('attach-button').click();
  await goToFolderInPicker(page, proj);
  const empty = page.getByTestId('picker-row').filter({ hasText: 'empty.txt' });
  await empty.waitFor();
  // By keyboard: down to the fourth row, Space selects it, Ctrl+Enter opens the selection.
  await page.getByTestId('picker-list').focus();
  for (let i = 0; i < 3; i++) await page.keyboard.press('ArrowDown');
  await page.keyboard.press(' ');
  assert.equal(await empty.getAttribute('aria-selected'), 'true');
  await page.keyboard.press('Control+Enter');
  await page.getByTestId('file-picker').waitFor({ state: 'detached' });
  await page.getByTestId('composer-input').fill('This one has an empty file');
  const sends = called('send_message').length;
  await page.getByTestId('composer-input').press('Enter');
  await until('ingest of the empty file', async () => called('ingest_artifact').some((c) => argsOf(c).input.path === join(proj, 'empty.txt')));
  // The session exists by then: its view says what failed and its composer holds the message
  // and the attachment again.
  const view = page.getByTestId('session-view');
  await view.getByTestId('error-row').filter({ hasText: '附件是空文件' }).waitFor();
  await until('the text back', async () => (await page.getByTestId('composer-input').inputValue()) === 'This one has an empty file');
  await page.getByTestId('attachment-chips').getByText('empty.txt').waitFor();
  assert.equal(await view.getByTestId('pending-message').count(), 0);
  assert.equal(called('send_message').length, sends);
  await page.screenshot({ path: join(screenshots, 'welcome-ingest-failed.png') });
});

test('the file tree loads lazily, raises its limit by 300, filters, and offers its context menu', async () => {
  await page.evaluate(() => {
    localStorage.setItem('inspector.collapsed', 'false');
    localStorage.setItem('inspector.activeTab', 'files');
  });
  await page.reload();
  await page.getByTestId('main-layout').waitFor({ timeout: 15000 });
  const tree = page.getByTestId('file-tree');
  await until('the tree', async () => (await tree.getAttribute('data-status')) === 'ready');
  const rowNames = () => tree.getByTestId('tree-row').evaluateAll((rows) => rows.map((r) => r.textContent));
  assert.deepEqual(await rowNames(), ['proj', 'big', 'src', 'data.json', 'empty.txt', 'notes.txt']);

  await tree.getByTestId('tree-row').filter({ hasText: /^big$/ }).click();
  const more = tree.getByTestId('tree-show-more');
  await more.waitFor();
  assert.equal(await tree.getByTestId('tree-row').count(), 6 + 300);
  assert.equal(await more.textContent(), '显示更多 · 300');
  await more.click();
  await until('600 rows', async () => (await tree.getByTestId('tree-row').count()) === 6 + 600);
  assert.equal(await more.textContent(), '显示更多 · 100');
  await more.click();
  await until('700 rows', async () => (await tree.getByTestId('tree-row').count()) === 6 + 700);
  assert.equal(await more.count(), 0);
  // Rows are indented by depth.
  const pad = await tree.getByTestId('tree-row').filter({ hasText: 'f000.txt' }).evaluate((el) => el.style.paddingLeft);
  assert.equal(pad, '28px');
  await tree.getByTestId('tree-row').filter({ hasText: /^big$/ }).click();

  // Load src, fold it again: the filter still finds its child and shows it expanded.
  const src = tree.getByTestId('tree-row').filter({ hasText: /^src$/ });
  await src.click();
  await tree.getByTestId('tree-row').filter({ hasText: 'main.ts' }).waitFor();
  await src.click();
  await tree.getByTestId('tree-row').filter({ hasText: 'main.ts' }).waitFor({ state: 'detached' });
  await page.getByTestId('file-filter').fill('MAIN');
  await until('filtered rows', async () => JSON.stringify(await rowNames()) === JSON.stringify(['proj', 'src', 'main.ts']));
  await page.screenshot({ path: join(screenshots, 'welcome-file-tree-filter.png') });
  await page.getByTestId('file-filter').fill('');

  // Context menu: copy the path and the relative path, show the folder, open the file.
  const notes = tree.getByTestId('tree-row').filter({ hasText: 'notes.txt' });
  await notes.click({ button: 'right' });
  await page.getByTestId('tree-context-menu').waitFor();
  await page.getByTestId('ctx-copy').click();
  // The submenu stays inside the window even at its right edge.
  const sub = await page.getByTestId('ctx-copy-menu').boundingBox();
  assert.ok(sub.x >= 0 && sub.x + sub.width <= 1280, `submenu at ${JSON.stringify(sub)}`);
  await page.screenshot({ path: join(screenshots, 'welcome-file-tree-menu.png') });
  await page.getByTestId('ctx-copy-path').click();
  await until('clipboard path', async () => (await page.evaluate(() => navigator.clipboard.readText())) === join(proj, 'notes.txt'));
  await notes.click({ button: 'right' });
  await page.getByTestId('ctx-copy').click();
  await page.getByTestId('ctx-copy-relative').click();
  await until('clipboard relative', async () => (await page.evaluate(() => navigator.clipboard.readText())) === 'notes.txt');
  await notes.click({ button: 'right' });
  await page.getByTestId('ctx-reveal').click();
  await until('shell open of the folder', async () => called('plugin:shell|open').some((c) => argsOf(c).path === proj));
  await notes.click();
  await until('read_file_content', async () => called('read_file_content').some((c) => argsOf(c).path === join(proj, 'notes.txt')));

  // A root that cannot be listed says so.
  await page.evaluate((p) => localStorage.setItem('kestrune.workspacePath', p), join(home, 'gone'));
  await page.reload();
  await page.getByTestId('main-layout').waitFor({ timeout: 15000 });
  const failed = page.getByTestId('file-tree-failed');
  await failed.waitFor();
  assert.equal(await failed.textContent(), '无法加载目录');
  await page.screenshot({ path: join(screenshots, 'welcome-file-tree-failed.png') });
  await page.evaluate((p) => {
    localStorage.setItem('kestrune.workspacePath', p);
    localStorage.setItem('inspector.collapsed', 'true');
  }, proj);
  await page.reload();
  await page.getByTestId('main-layout').waitFor({ timeout: 15000 });
});

test('the projects page shows the folder with its session count and searches it', async () => {
  await page.getByTestId('nav-projects').click();
  const row = page.getByTestId('project-row');
  await row.waitFor();
  assert.equal(await row.getAttribute('data-path'), proj);
  // Two sessions were made in this folder (the second one's send failed at the ingest).
  await until('the session count', async () => (await page.getByTestId('project-session-count').textContent().catch(() => '')) === '2 个会话');
  await page.screenshot({ path: join(screenshots, 'welcome-projects.png') });
  await page.getByTestId('projects-search').fill('PRO');
  await row.waitFor();
  await page.getByTestId('projects-search').fill('nothing-like-it');
  await page.getByTestId('projects-empty').waitFor();
  assert.match(await page.getByTestId('projects-empty').textContent(), /暂无项目.*打开一个文件夹即可开始项目。/);
  await page.getByTestId('projects-search').fill('');
  await row.click();
  await until('the editor page', async () => (await page.getByTestId('main-view').getAttribute('data-page')) === 'editor');
});

test('code mode: folder chip, the current branch badge, plan pill, local menu', async () => {
  const git = (...args) => execFileSync('git', ['-C', proj, '-c', 'user.name=t', '-c', 'user.email=t@example.com', ...args], { stdio: 'pipe' });
  git('init', '-q', '-b', 'trunk');
  git('add', 'notes.txt');
  git('commit', '-q', '-m', 'first');
  await page.evaluate(() => localStorage.setItem('kestrune.agentMode', 'dev'));
  await page.reload();
  await page.getByTestId('main-layout').waitFor({ timeout: 15000 });
  await page.getByTestId('nav-welcome').click();
  const welcome = page.getByTestId('welcome-page');
  await welcome.waitFor();
  assert.equal(await welcome.getAttribute('data-mode'), 'dev');
  assert.equal(await page.getByTestId('welcome-folder-chip').textContent(), 'proj');
  assert.equal(await page.getByTestId('composer-input').getAttribute('placeholder'), '描述你的代码任务');

  // The badge shows the branch that git_branches marks current.
  const branches = await invokeNative('git_branches', { path: proj });
  const sha = execFileSync('git', ['-C', proj, 'rev-parse', '--short', 'HEAD']).toString().trim();
  assert.deepEqual(branches, [{ name: 'trunk', sha, current: true }]);
  await page.getByTestId('branch-badge').filter({ hasText: 'trunk' }).waitFor();
  await page.screenshot({ path: join(screenshots, 'welcome-code-branch.png') });
  assert.equal(await toastWith('git_branches').count(), 0);

  const pill = page.getByTestId('plan-pill');
  assert.equal(await pill.getAttribute('aria-pressed'), 'false');
  await pill.click();
  assert.equal(await pill.getAttribute('aria-pressed'), 'true');
  await pill.click();
  assert.equal(await pill.getAttribute('aria-pressed'), 'false');

  await page.getByTestId('local-menu').click();
  await page.getByTestId('local-open-folder').click();
  await page.getByTestId('file-picker').waitFor();
  await page.screenshot({ path: join(screenshots, 'welcome-code-picker.png') });
  await page.keyboard.press('Escape');
  await page.getByTestId('file-picker').waitFor({ state: 'detached' });
  assert.equal(await page.evaluate(() => localStorage.getItem('kestrune.workspacePath')), proj);

  // A new task empties the text.
  await page.getByTestId('composer-input').fill('refactor the parser');
  await page.screenshot({ path: join(screenshots, 'welcome-code-mode.png') });
  await page.getByTestId('nav-welcome').click();
  await until('an empty composer', async () => (await page.getByTestId('composer-input').inputValue()) === '');

  await page.evaluate(() => localStorage.setItem('kestrune.agentMode', 'daily'));
  await page.reload();
  await page.getByTestId('main-layout').waitFor({ timeout: 15000 });
});

test('without a folder the send waits for one, and the files tab registers the folder it opens', async () => {
  await page.getByTestId('nav-welcome').click();
  await page.getByTestId('clear-folder').click();
  assert.equal(await page.getByTestId('welcome-project-row').textContent(), '在项目或文件夹中工作');
  assert.equal(await page.evaluate(() => localStorage.getItem('kestrune.workspacePath')), null);
  await page.getByTestId('composer-input').fill('hello there');
  const send = page.getByTestId('send-button');
  assert.equal(await send.isDisabled(), true);
  assert.equal(await send.getAttribute('title'), '请先选择或打开一个文件夹');

  await page.evaluate(() => {
    localStorage.setItem('inspector.collapsed', 'false');
    localStorage.setItem('inspector.activeTab', 'files');
  });
  await page.reload();
  await page.getByTestId('main-layout').waitFor({ timeout: 15000 });
  const hint = page.getByTestId('files-no-workspace');
  await hint.waitFor();
  await page.screenshot({ path: join(screenshots, 'welcome-files-no-folder.png') });
  const registrations = called('register_workspace').length;
  // The home folder answers late here: the folder the user already went to must stay.
  const homeLookup = (url) => url.pathname.endsWith(`/invoke/${encodeURIComponent('plugin:path|resolve_directory')}`);
  let homeAnswered = false;
  await page.route(homeLookup, async (route) => {
    await new Promise((r) => setTimeout(r, 1500));
    await route.continue();
    homeAnswered = true;
  });
  await page.getByTestId('files-open-folder').click();
  await goToFolderInPicker(page, proj);
  await until('proj listed', async () => (await page.getByTestId('picker-path').inputValue()) === proj && (await page.getByTestId('picker-row').count()) === 2);
  await until('the late home folder', async () => homeAnswered);
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(await page.getByTestId('picker-path').inputValue(), proj);
  assert.equal(await page.getByTestId('picker-row').count(), 2);
  await page.unroute(homeLookup);
  await page.getByTestId('picker-confirm').click();
  await until('the tree', async () => (await page.getByTestId('file-tree').getAttribute('data-status').catch(() => null)) === 'ready');
  assert.equal(await page.evaluate(() => localStorage.getItem('kestrune.workspacePath')), proj);
  // The folder is registered before anything is bound to it.
  assert.equal(called('register_workspace').length, registrations + 1);
  assert.equal(argsOf(called('register_workspace').at(-1)).rootPath, proj);

  // Dark theme: the page, the drop-down and the dialog stay legible.
  await chooseTheme(page, 'dark');
  await page.getByTestId('welcome-project-row').click();
  await page.getByTestId('workspace-picker').waitFor();
  await page.screenshot({ path: join(screenshots, 'welcome-dark-menu.png') });
  await page.getByTestId('workspace-open-folder').click();
  await until('the dialog rows', async () => (await page.getByTestId('picker-row').count()) === 2);
  await page.screenshot({ path: join(screenshots, 'welcome-dark-picker.png') });
  await page.getByTestId('picker-cancel').click();
  await page.getByTestId('file-picker').waitFor({ state: 'detached' });
  await chooseTheme(page, 'light');
  assert.deepEqual(errors, []);
});
