// The artifacts and automation pages as a new user meets them, in a real browser against the real
// binary: an empty store offers to prepare an artifact; files sent in two sessions through real
// turns (the loopback fake provider answers) are listed once each, newest first, an archived
// session's file is not; search narrows the list; a row opens its session; the add button puts a
// chosen file on the welcome page for a new task. In zh-CN and en-US, light and dark, 1440×900 and
// 900×700, with screenshots.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { newRoot, startApp } from './app-support.mjs';
import { bridgeRecorder, chooseTheme, invokeNative, screenshotter, signIn, startFakeProvider, closeAll, openPage } from './support.mjs';

let root, proj, app, provider, browser, page, model;
const bridge = bridgeRecorder({ console: ['error'], labelConsole: true });
const { errors } = bridge;
const shot = screenshotter('artifacts', () => page);
const waitFor = (what, check, timeoutMs = 20000) => bridge.until(what, check, timeoutMs);
const native = (name, args) => invokeNative(app, name, args);

const chatPath = '/v1/chat/completions';
const chunk = (delta, finish = null) => ({ data: { id: 's', object: 'chat.completion.chunk', choices: [{ index: 0, delta, finish_reason: finish }] } });

// A 1×1 PNG and a short silent WAV: real files of their kinds.
const PNG = Buffer.from(
  '89504e470d0a1a0a0000000d4948445200000001000000010806000000' + '1f15c4890000000d49444154789c6360000002000154a24f5d0000000049454e44ae426082',
  'hex',
);
function wav(samples = 800) {
  const data = Buffer.alloc(samples * 2);
  const h = Buffer.alloc(44);
  h.write('RIFF', 0);
  h.writeUInt32LE(36 + data.length, 4);
  h.write('WAVE', 8);
  h.write('fmt ', 12);
  h.writeUInt32LE(16, 16);
  h.writeUInt16LE(1, 20);
  h.writeUInt16LE(1, 22);
  h.writeUInt32LE(8000, 24);
  h.writeUInt32LE(16000, 28);
  h.writeUInt16LE(2, 32);
  h.writeUInt16LE(16, 34);
  h.write('data', 36);
  h.writeUInt32LE(data.length, 40);
  return Buffer.concat([h, data]);
}

const LANGS = {
  'zh-CN': {
    heading: '产物',
    add: '添加产物',
    prepare: '准备产物',
    search: '搜索产物…',
    from: '来自',
    audio: '音频',
    empty: '暂无产物',
    emptyHint: '对话中使用的文件会显示在这里。',
    noMatch: '没有与搜索匹配的产物。',
    automation: ['自动化', '工作流自动化。', '自动化暂不可用'],
    // Interface words only: Latin letters are allowed in the user's own data (file and session names).
    foreign: /[A-Za-z]/,
  },
  'en-US': {
    heading: 'Artifacts',
    add: 'Add artifact',
    prepare: 'Prepare artifact',
    search: 'Search artifacts…',
    from: 'From',
    audio: 'Audio',
    empty: 'No artifacts yet',
    emptyHint: 'Files used in conversations will appear here.',
    noMatch: 'No artifacts match your search.',
    automation: ['Automation', 'Workflow automation.', "Automation isn't available yet"],
    foreign: /[\u3400-\u9fff]/,
  },
};
const SIZES = [
  { width: 1440, height: 900 },
  { width: 900, height: 700 },
];
const USER_WORDS = ['photo.png', 'notes.md', 'old.txt', 'Design review', 'Voice memo', 'Old work', 'Kestrune'];

/** The page's text with the user's own words taken out. */
const interfaceText = async (locator) => USER_WORDS.reduce((text, w) => text.split(w).join(''), await locator.innerText());

before(async () => {
  root = newRoot('kestrune-artifacts-e2e-');
  proj = join(root, 'home', 'proj');
  mkdirSync(proj, { recursive: true });
  writeFileSync(join(proj, 'photo.png'), PNG);
  writeFileSync(join(proj, 'notes.md'), '# Notes\nThe plan.\n');
  writeFileSync(join(proj, 'memo.wav'), wav());
  writeFileSync(join(proj, 'old.txt'), 'old\n');
  provider = await startFakeProvider(root, [
    { method: 'POST', path: chatPath, events: [chunk({ content: 'Noted.' }), chunk({}, 'stop'), { data: '[DONE]' }] },
  ]);
  app = await startApp(root);
  const p = await native('create_provider', {
    input: { name: 'Loopback', protocol: 'openai', base_url: `${provider.base}/v1`, api_key: 'sk-e2e', default_headers_json: '{}', timeout_ms: 30000, max_retries: 0 },
  });
  model = await native('create_model', { input: { provider_id: p.id, model_key: 'loop-a', display_name: 'Loop A', endpoint_mode: 'chat_completions' } });
  // The model takes pictures and sound itself, so the files go to it as they are.
  for (const capability of ['vision.input', 'audio.input']) {
    await native('set_model_capability', { modelId: model.id, capability, supportLevel: 'supported' });
  }
});

after(() => closeAll({ browser, app, stops: [provider], folders: [root], errors }));

async function openIn(lang, size) {
  await browser?.close();
  ({ browser, page } = await openPage(bridge, { size }));
  await signIn(page, app.address, { language: lang });
  assert.equal(await page.evaluate(() => document.documentElement.lang), lang);
}

const drawer = () => page.locator('[data-testid=sidebar].drawer');
async function navTo(id) {
  if (page.viewportSize().width <= 980 && (await drawer().count()) === 0) {
    await page.getByTestId('titlebar-sidebar').click();
    await drawer().waitFor();
  }
  await page.getByTestId(`nav-${id}`).click();
  await page.getByTestId(`${id}-page`).waitFor();
}

/** Chooses `file` of the project folder in the in-page file dialog. */
async function pickFile(file) {
  const picker = page.getByTestId('file-picker');
  await picker.waitFor();
  assert.equal(await picker.getAttribute('data-mode'), 'files');
  await page.getByTestId('picker-path').fill(proj);
  await page.getByTestId('picker-path').press('Enter');
  const row = page.locator(`[data-testid=picker-row][data-path="${join(proj, file)}"]`);
  await row.click();
  await page.getByTestId('picker-confirm').click();
  await picker.waitFor({ state: 'detached' });
}

/** After a pick: the welcome page, no open session, the file waiting as an attachment. */
async function expectAttachedForNewTask(file) {
  await page.getByTestId('welcome-page').waitFor();
  await waitFor('the attachment chip', async () => (await page.getByTestId('attachment-chips').innerText().catch(() => '')).includes(file));
}

async function sendWithFiles(sessionId, threadId, content, parts) {
  await native('send_message', { input: { session_id: sessionId, thread_id: threadId, content, workspace_path: proj, parts, model_id: model.id } });
}

const ref = (artifact, filename) => ({
  type: 'artifact_ref',
  artifact_id: artifact.id,
  mime_type: artifact.mime_type,
  ...(filename === undefined ? {} : { filename }),
});

for (const [lang, L] of Object.entries(LANGS)) {
  test(`${lang}: an empty store offers to prepare an artifact, which waits on the welcome page`, async () => {
    assert.deepEqual(await native('list_sessions', { limit: 500, offset: 0 }), [], 'no session exists yet');
    await openIn(lang, SIZES[0]);
    await navTo('artifacts');
    const empty = page.getByTestId('artifacts-empty');
    await empty.getByText(L.empty).waitFor();
    assert.match(await empty.innerText(), new RegExp(L.emptyHint.replace(/[.?]/g, '\\$&')));
    assert.doesNotMatch(await interfaceText(page.getByTestId('artifacts-page')), L.foreign);
    await shot(`${lang}-empty`);
    await page.getByTestId('artifacts-prepare').click();
    await pickFile('notes.md');
    await expectAttachedForNewTask('notes.md');
    // Cancelling the dialog changes nothing.
    await navTo('artifacts');
    await page.getByTestId('artifacts-add').click();
    await page.getByTestId('file-picker').waitFor();
    await page.getByTestId('picker-cancel').click();
    await page.getByTestId('file-picker').waitFor({ state: 'detached' });
    assert.equal(await page.getByTestId('main-view').getAttribute('data-page'), 'artifacts');
  });
}

let expected;

test('files sent in two sessions through real turns, and one archived', async () => {
  const ws = await native('register_workspace', { rootPath: proj });
  const ingest = (sessionId, file) => native('ingest_artifact', { input: { path: join(proj, file), session_id: sessionId } });
  const a = await native('create_session', { input: { title: 'Design review', mode: 'daily', workspace_id: ws.id } });
  const photo = await ingest(a.id, 'photo.png');
  const notes = await ingest(a.id, 'notes.md');
  assert.equal(photo.mime_type, 'image/png');
  await sendWithFiles(a.id, a.root_thread_id, 'Look at these', [ref(photo, 'photo.png'), ref(notes, 'notes.md')]);

  const b = await native('create_session', { input: { title: 'Voice memo', mode: 'daily', workspace_id: ws.id } });
  const memo = await ingest(b.id, 'memo.wav');
  assert.equal(memo.mime_type, 'audio/wav');
  const notesAgain = await ingest(b.id, 'notes.md');
  assert.equal(notesAgain.id, notes.id, 'the same file is the same artifact');
  // A recording sent without a file name, and the notes once more.
  await sendWithFiles(b.id, b.root_thread_id, 'Listen', [ref(memo), ref(notes, 'notes.md')]);

  const c = await native('create_session', { input: { title: 'Old work', mode: 'daily', workspace_id: ws.id } });
  const old = await ingest(c.id, 'old.txt');
  await sendWithFiles(c.id, c.root_thread_id, 'Old', [ref(old, 'old.txt')]);
  await native('archive_session', { id: c.id, archived: true });

  const list = await native('list_sessions', { limit: 500, offset: 0 });
  const order = list.filter((s) => !s.is_archived).map((s) => s.title);
  assert.deepEqual(order, ['Voice memo', 'Design review'], 'the newer session is listed first');
  // The recording and the notes come first (the newer item, in message order); the notes were
  // first referred to by the session listed first.
  expected = {
    sessions: { [a.id]: 'Design review', [b.id]: 'Voice memo' },
    rows: [
      { id: memo.id, session: 'Voice memo', unnamed: true },
      { id: notes.id, name: 'notes.md', session: 'Voice memo' },
      { id: photo.id, name: 'photo.png', session: 'Design review' },
    ],
    sessionA: a.id,
  };
  assert.ok(provider.requests().length >= 3, 'each message went through a turn');
});

for (const [lang, L] of Object.entries(LANGS)) {
  test(`${lang}: artifacts listed, searched, opened and attached; the automation card`, async () => {
    assert.ok(expected, 'the sessions were made');
    const rowsOf = () => page.getByTestId('artifact-row');
    const rowTexts = async () =>
      Promise.all((await rowsOf().all()).map(async (r) => [await r.getAttribute('data-artifact-id'), await r.locator('.art-name').innerText(), await r.locator('.art-source').innerText()]));
    const expectedRows = expected.rows.map((r) => [r.id, r.unnamed ? L.audio : r.name, `${L.from} ${r.session}`]);

    await openIn(lang, SIZES[0]);
    for (const theme of ['light', 'dark']) {
      // The user menu sits in the sidebar, which a narrow window hides.
      await page.setViewportSize(SIZES[0]);
      await chooseTheme(page, theme);
      await page.keyboard.press('Escape');
      for (const size of SIZES) {
        await page.setViewportSize(size);
        await navTo('artifacts');
        await waitFor('the rows', async () => (await rowsOf().count()) === expected.rows.length);
        assert.deepEqual(await rowTexts(), expectedRows);
        const pageBox = page.getByTestId('artifacts-page');
        assert.equal(await page.getByTestId('artifacts-search').getAttribute('placeholder'), L.search);
        assert.equal((await page.getByTestId('artifacts-add').innerText()).trim(), L.add);
        assert.equal(await page.getByTestId('artifacts-page').locator('h1').innerText(), L.heading);
        assert.doesNotMatch(await interfaceText(pageBox), L.foreign);
        // Each row shows a date of this year in the interface language.
        for (const r of await rowsOf().all()) assert.match(await r.locator('time').innerText(), /2\d{3}/);
        // Nothing spills out of the window.
        const overflow = await page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth);
        assert.equal(overflow, false);
        await shot(`${lang}-${theme}-${size.width}x${size.height}`);

        await navTo('automation');
        const card = page.getByTestId('automation-page');
        for (const text of L.automation) await card.getByText(text, { exact: true }).waitFor();
        assert.doesNotMatch(await interfaceText(card), L.foreign);
        await shot(`automation-${lang}-${theme}-${size.width}x${size.height}`);
      }
    }

    // Search: by file name, by session title, by MIME type, by the shown word of an unnamed file.
    await page.setViewportSize(SIZES[0]);
    await navTo('artifacts');
    const search = page.getByTestId('artifacts-search');
    const cases = [
      ['  PHOTO ', [expected.rows[2].id]],
      ['voice', [expected.rows[0].id, expected.rows[1].id]],
      ['audio/', [expected.rows[0].id]],
      [L.audio, [expected.rows[0].id]],
      ['', expected.rows.map((r) => r.id)],
    ];
    for (const [text, ids] of cases) {
      await search.fill(text);
      await waitFor(`the search ${JSON.stringify(text)}`, async () => JSON.stringify((await rowTexts()).map((r) => r[0])) === JSON.stringify(ids));
    }
    await search.fill('no such file');
    await page.getByTestId('artifacts-empty').getByText(L.noMatch).waitFor();
    await shot(`${lang}-no-match`);
    await search.fill('');

    // A row opens the session that first used the file.
    await page.locator(`[data-testid=artifact-row][data-artifact-id="${expected.rows[2].id}"]`).click();
    await waitFor('the session page', async () => (await page.getByTestId('main-view').getAttribute('data-page')) === 'session');
    await page.getByTestId('session-view').getByText('Look at these').first().waitFor();
    assert.equal(await page.getByTestId('session-view').getAttribute('data-session-id'), expected.sessionA);

    // The add button: the chosen file waits on the welcome page, no session open.
    await navTo('artifacts');
    await page.getByTestId('artifacts-add').click();
    await pickFile('photo.png');
    await expectAttachedForNewTask('photo.png');
    await shot(`${lang}-attached`);
  });
}
