// The data and usage screens and the welcome page's usage overview in a real browser against the
// real binary, in a fixed time zone with the page's clock fixed. The store is filled through the
// bridge and by fake-provider turns (nine models, 61 sessions), then dated around that clock with
// sqlite3 while the app is stopped, so ranges, streaks and buckets have known answers.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { AppProcess, newDataRoot } from './app-process.mjs';
import { launchBrowser } from './browser.mjs';
import { assertCleanExit, bridgeRecorder, call, chooseLanguage, chooseTheme, invokeNative, presetStorage, screenshotter, signIn, startFakeProvider, closeAll, goToFolderInPicker } from './support.mjs';

const TZ = 'Asia/Shanghai';
// Wednesday 18 March 2026, 15:30 in Shanghai (UTC+8, no daylight saving).
const NOW = Date.parse('2026-03-18T15:30:00+08:00');
const MIDNIGHT = Date.parse('2026-03-18T00:00:00+08:00');
const DAY = 86_400_000;
const SECRET = 'sk-usage-secret-4242';
const MODELS = 9;
const SESSIONS = 61;
const ARCHIVED = 2;
const MARKER = 'marker.txt';
// Days before today of the sessions that get a turn (one per model), then of the rest.
const TURN_DAYS = [0, 0, 1, 2, 5, 6, 7, 8, 9];
const restDay = (i) => 12 + i;

let root, app, provider, browser, page, scratch;
const bridge = bridgeRecorder({ console: ['error'], labelConsole: true, expected: (text) => /status of 4\d\d|ERR_/.test(text) });
const { errors, bodies, until } = bridge;
const shot = screenshotter('usage', () => page);

const chatPath = '/v1/chat/completions';
const chunk = (delta, finish = null, usage = undefined) => ({
  data: { id: 's', object: 'chat.completion.chunk', choices: [{ index: 0, delta, finish_reason: finish }], ...(usage ? { usage } : {}) },
});
const answer = (k) => [chunk({ content: `Answer from model ${k}.` }), chunk({}, 'stop', { prompt_tokens: (MODELS - k) * 1500, completion_tokens: (MODELS - k) * 300, total_tokens: (MODELS - k) * 1800 }), { data: '[DONE]' }];
const sql = (db, text) => execFileSync('sqlite3', [db, text], { encoding: 'utf8' }).trim();

async function startApp() {
  return AppProcess.start({ root, env: { TZ } });
}

async function openPage({ language = 'en-US', size = { width: 1440, height: 900 }, mode = 'daily' } = {}) {
  await browser?.close();
  browser = await launchBrowser({ timezoneId: TZ, permissions: ['clipboard-read', 'clipboard-write'] });
  page = bridge.watch(await browser.context.newPage());
  await page.clock.setFixedTime(NOW);
  await page.setViewportSize(size);
  await presetStorage(page, { 'kestrune.agentMode': mode });
  await signIn(page, app.address, { language });
}

before(async () => {
  root = newDataRoot('kestrune-usage-e2e-');
  scratch = join(root, 'scratch');
  mkdirSync(scratch);
  // A file the picker lists once it shows the folder.
  writeFileSync(join(scratch, MARKER), 'x');
  provider = await startFakeProvider(
    root,
    Array.from({ length: MODELS }, (_, k) => ({ method: 'POST', path: chatPath, model: `usage-m${k}`, events: answer(k) })),
  );
  app = await startApp();
  const p = await invokeNative(app, 'create_provider', {
    input: { name: 'Loopback', protocol: 'openai', base_url: `${provider.base}/v1`, api_key: SECRET, default_headers_json: '{}', timeout_ms: 30000, max_retries: 0 },
  });
  const models = [];
  for (let k = 0; k < MODELS; k++) {
    models.push(await invokeNative(app, 'create_model', { input: { provider_id: p.id, model_key: `usage-m${k}`, display_name: `Model ${String.fromCharCode(65 + k)}`, endpoint_mode: 'chat_completions' } }));
  }
  const sessions = [];
  for (let i = 0; i < SESSIONS + ARCHIVED; i++) sessions.push(await invokeNative(app, 'create_session', { input: { title: `Task ${i + 1}`, mode: 'dev' } }));
  for (let k = 0; k < MODELS; k++) {
    const s = sessions[k];
    await invokeNative(app, 'send_message', { input: { session_id: s.id, thread_id: s.root_thread_id, content: `Question ${k}`, model_id: models[k].id } });
  }
  // Two more, archived: what the clean-up retires.
  for (const s of sessions.slice(SESSIONS)) await invokeNative(app, 'archive_session', { id: s.id, archived: true });
  // The title tasks run after the turns; let them finish before the app stops.
  await new Promise((r) => setTimeout(r, 1500));
  assertCleanExit(await app.stop(), app);

  // Dated around the fixed clock: 14:00 plus i minutes on the chosen day, usage at its session's time.
  const db = join(root, 'home', '.Kestrune', 'kestrune.sqlite3');
  const updates = sessions.map((s, i) => {
    const at = MIDNIGHT - (i < MODELS ? TURN_DAYS[i] : restDay(i - MODELS)) * DAY + 14 * 3_600_000 + i * 60_000;
    return `UPDATE sessions SET created_at_ms = ${at}, updated_at_ms = ${at}, recency_at_ms = ${at} WHERE id = '${s.id}';`;
  });
  sql(db, `BEGIN; ${updates.join(' ')} UPDATE usage_records SET recorded_at_ms = (SELECT created_at_ms FROM sessions WHERE sessions.id = usage_records.session_id) WHERE session_id IS NOT NULL; COMMIT;`);
  assert.equal(sql(db, 'SELECT count(DISTINCT model_id) FROM usage_records'), String(MODELS));
  app = await startApp();
});

after(() => closeAll({ browser, app, stops: [provider], folders: [root], errors }));

const win = () => page.getByTestId('settings-window');
async function openSection(id) {
  if (!(await win().isVisible())) await page.getByTestId('nav-settings').click();
  await page.getByTestId(`settings-nav-${id}`).click();
  await until(`section ${id}`, async () => (await win().getAttribute('data-section')) === id);
}
const fact = (id) => page.getByTestId(`data-fact-${id}`).locator('dd');

/** Chooses `name` in `folder` through the in-page save picker. */
async function saveThroughPicker(folder, expectedName, name = expectedName) {
  const picker = page.getByTestId('file-picker');
  await picker.waitFor();
  assert.equal(await picker.getAttribute('data-mode'), 'save');
  assert.equal(await page.getByTestId('picker-file-name').inputValue(), expectedName);
  await page.getByTestId('picker-path').fill(folder);
  await page.getByTestId('picker-path').press('Enter');
  await page.locator(`[data-testid=picker-row][data-path="${join(folder, MARKER)}"]`).waitFor();
  await page.getByTestId('picker-file-name').fill(name);
  await page.getByTestId('picker-confirm').click();
  await picker.waitFor({ state: 'detached' });
}

/** Latin words in a Chinese screen, or CJK in an English one, outside the data the user made. */
async function otherLanguage(locator, lang) {
  const text = await locator.evaluate((el) => {
    const copy = el.cloneNode(true);
    for (const d of copy.querySelectorAll('svg, .usage-legend-name, [data-testid=usage-metric-favorite-model] dd, [data-testid=data-storage-path], .data-storage-row .muted:first-of-type, input')) d.remove();
    return copy.innerText;
  });
  const kept = text.replace(/Kestrune|CSV|config\.json|\b[KM]B\b|\/[^\s]*/g, '');
  return lang === 'zh-CN' ? kept.match(/[A-Za-z]{2,}/g) ?? [] : kept.match(/[\u3400-\u9fff]+/g) ?? [];
}

test('data: facts, vacuum, integrity, a backup through the picker that sqlite3 opens, and clean-up', async () => {
  await openPage();
  await openSection('data');
  await until('the facts', async () => (await fact('sessions').textContent()) === String(SESSIONS + ARCHIVED));
  assert.match(await fact('size').textContent(), /^\d+\.\d{2} MB$|^\d+\.\d KB$/);
  assert.match(await fact('items').textContent(), /^\d+$/);
  assert.equal(await fact('last-backup').textContent(), '—');
  assert.equal(await page.getByTestId('data-last-backup').textContent(), 'No backup recorded on this device');
  assert.equal(await page.getByTestId('data-backup-path').getAttribute('placeholder'), '/home/you/Backups/Kestrune.sqlite3');
  assert.equal(await page.getByTestId('data-backup-run').isDisabled(), true);
  await shot('data-en');

  await page.getByTestId('data-vacuum').click();
  await page.getByTestId('data-vacuum-result').getByText('Vacuum completed').waitFor();
  await page.getByTestId('data-integrity').click();
  await page.getByTestId('data-integrity-result').getByText('Database is healthy').waitFor();
  assert.equal(await page.getByTestId('data-integrity-result').getAttribute('data-kind'), 'success');

  // The backup: the save picker starts from "Kestrune.sqlite3"; the copy is a whole, sound store.
  await page.getByTestId('data-backup-choose').click();
  await saveThroughPicker(scratch, 'Kestrune.sqlite3');
  const copy = join(scratch, 'Kestrune.sqlite3');
  assert.equal(await page.getByTestId('data-backup-path').inputValue(), copy);
  await page.getByTestId('data-backup-run').click();
  await page.getByTestId('data-backup-result').getByText('Backup created').waitFor();
  assert.equal(sql(copy, 'PRAGMA integrity_check;'), 'ok');
  assert.equal(sql(copy, 'SELECT count(*) FROM sessions;'), String(SESSIONS + ARCHIVED));
  assert.equal(sql(copy, 'SELECT count(DISTINCT model_id) FROM usage_records;'), String(MODELS));
  const stored = Number(await page.evaluate(() => localStorage.getItem('kestrune.last-db-backup-ms')));
  assert.equal(stored, NOW);
  assert.equal(await fact('last-backup').textContent(), new Date(NOW).toLocaleDateString('en-US', { timeZone: TZ }));
  assert.match(await page.getByTestId('data-last-backup').textContent(), /^Last backup: 3\/18\/2026, 3:30:00 PM$/);

  // A backup into a folder that does not exist fails: nothing shown, the button as it was.
  await page.getByTestId('data-backup-path').fill(join(scratch, 'missing', 'x.sqlite3'));
  await page.getByTestId('data-backup-run').click();
  await bridge.waitForCall('db_backup', (c) => JSON.parse(c.body).destPath.includes('missing'));
  await until('the button back', async () => (await page.getByTestId('data-backup-run').textContent()) === 'Back up' && (await page.getByTestId('data-backup-run').isEnabled()));
  assert.equal(await page.getByTestId('data-backup-result').count(), 0);
  assert.equal(existsSync(join(scratch, 'missing')), false);

  // Retention: what is sent always lies within 1..3650; an emptied field sends 90.
  const said = [];
  for (const [typed, sent] of [['', 90], ['5000', 3650], ['0', 1]]) {
    await page.getByTestId('data-retention').fill(typed);
    const before = bodies('cleanup_old_data').length;
    await page.getByTestId('data-cleanup').click();
    await until(`clean-up with ${typed || 'nothing'}`, async () => bodies('cleanup_old_data').length > before);
    assert.equal(bodies('cleanup_old_data').at(-1).maxAgeDays, sent);
    await page.getByTestId('data-cleanup-result').waitFor();
    said.push(await page.getByTestId('data-cleanup-result').textContent());
    assert.match(said.at(-1), /^\d+ sessions? cleaned up\.$/);
    assert.equal(await page.getByTestId('data-retention').inputValue(), String(sent));
  }
  // The two archived sessions of months ago went with the 90 days; the rest stayed. (The command
  // counts the archived sessions past the cut-off, those it retired before included.)
  assert.equal(said[0], '2 sessions cleaned up.');
  assert.equal(said[1], '0 sessions cleaned up.');
  await until('the facts again', async () => (await fact('sessions').textContent()) === String(SESSIONS));
  await shot('data-after-actions');
});

test('data: a failed vacuum, integrity check or clean-up leaves its button as it was', async () => {
  // The store cannot be made to fail these on demand, so the bridge answers with an error here.
  for (const [button, command, idle] of [
    ['data-vacuum', 'db_vacuum', 'Vacuum'],
    ['data-integrity', 'db_integrity_check', 'Check'],
    ['data-cleanup', 'cleanup_old_data', 'Clean up'],
  ]) {
    await page.route(`**/invoke/${command}`, (route) => route.fulfill({ status: 400, contentType: 'application/json', body: JSON.stringify({ error: 'database is locked' }) }));
    await page.getByTestId(button).click();
    await until(`${command} back`, async () => (await page.getByTestId(button).textContent()) === idle && (await page.getByTestId(button).isEnabled()));
    await page.unroute(`**/invoke/${command}`);
    assert.equal(await page.getByTestId(`${button}-result`).count(), 0, `${command} showed a result`);
  }
  assert.equal(await page.getByTestId('toast').count(), 0);
});

test('data: diagnostics on the clipboard (indented, no stored key) and the storage rows', async () => {
  await page.getByTestId('data-diagnostics').click();
  await page.getByTestId('data-diagnostics').getByText('Copied').waitFor();
  const text = await page.evaluate(() => navigator.clipboard.readText());
  const report = JSON.parse(text);
  assert.equal(text, JSON.stringify(report, null, 2));
  assert.equal(report.redacted, true);
  assert.equal(report.model_count, MODELS);
  assert.equal(report.sessions.length > 0, true);
  assert.equal(text.includes(SECRET), false);
  assert.deepEqual(bodies('export_diagnostics').at(-1), { includeSessions: true, includeLogs: false });

  const { effective } = await call(page, 'get_user_config');
  await page.getByTestId('data-config-row').getByText(effective.config_path).waitFor();
  for (const field of ['data_root', 'artifacts_dir', 'local_models_dir']) {
    const row = page.getByTestId(`data-storage-${field}`);
    assert.equal(await row.getByTestId('data-storage-path').textContent(), effective[field]);
    await row.getByText('Takes effect after restart').waitFor();
    assert.equal(await row.getByTestId('data-storage-reset').count(), 0);
  }
  // A folder picked for the artifacts goes into "config.json"; reset takes it out again.
  const artifacts = join(scratch, 'artifacts');
  mkdirSync(artifacts);
  mkdirSync(join(artifacts, 'inside'));
  const row = page.getByTestId('data-storage-artifacts_dir');
  await row.getByTestId('data-storage-choose').click();
  await goToFolderInPicker(page, artifacts);
  await page.locator(`[data-testid=picker-row][data-path="${join(artifacts, 'inside')}"]`).waitFor();
  await page.getByTestId('picker-confirm').click();
  await until('customised', async () => (await row.getAttribute('data-customised')) === 'true');
  const onDisk = () => JSON.parse(readFileSync(effective.config_path, 'utf8'));
  assert.equal(onDisk().storage.artifacts_dir, artifacts);
  await shot('data-storage-customised');
  await row.getByTestId('data-storage-reset').click();
  await until('reset', async () => (await row.getAttribute('data-customised')) === 'false');
  assert.equal(onDisk().storage?.artifacts_dir ?? null, null);
  // Opening the file and its folder works headless too (no error toast).
  await page.getByTestId('data-open-config').click();
  await page.getByTestId('data-open-config-folder').click();
  await bridge.waitForCall('open_config_file');
  await bridge.waitForCall('plugin:shell|open', (c) => JSON.parse(c.body).path === effective.config_path.slice(0, effective.config_path.lastIndexOf('/')));
  await page.waitForTimeout(300);
  assert.equal(await page.getByTestId('toast').count(), 0);
});

test('usage: 30 days by default, eight models and "Other", the chart and the CSV read back', async () => {
  await openSection('usage');
  const section = page.getByTestId('usage-section');
  assert.equal(await section.getAttribute('data-range'), '30d');
  await page.getByTestId('usage-legend').waitFor();
  assert.deepEqual(bodies('usage_daily').at(-1), { startAtMs: Date.parse('2026-02-17T00:00:00+08:00') });
  const legend = page.getByTestId('usage-legend-row');
  assert.equal(await legend.count(), 9);
  assert.deepEqual(
    (await legend.evaluateAll((rows) => rows.map((r) => r.dataset.key))).at(-1),
    '__other__',
  );
  assert.equal(await legend.last().locator('.usage-legend-name').textContent(), 'Other');
  // Most used first: model A was given the most tokens.
  assert.equal(await legend.first().locator('.usage-legend-name').textContent(), 'Model A');
  const shares = await legend.locator('.usage-share').allTextContents();
  assert.ok(shares.every((s) => /^\d+\.\d%$/.test(s)), shares.join(' '));
  assert.ok(Math.abs(shares.reduce((n, s) => n + parseFloat(s), 0) - 100) < 0.6);
  assert.deepEqual(await page.getByTestId('usage-day-labels').locator('span').allTextContents(), ['02-17', '02-24', '03-04', '03-11', '03-18']);
  assert.equal(await page.getByTestId('usage-chart-day').count(), 30);
  const lastTip = await page.getByTestId('usage-chart-day').last().locator('title').textContent();
  assert.match(lastTip, /^2026-03-18 · Total [\d,]+\nModel A · [\d,]+/);
  await page.getByTestId('usage-note').getByText('Calculated from local session history.').waitFor();
  await shot('usage-overview-en');

  await page.getByTestId('usage-range-7d').click();
  await until('7 day labels', async () => (await page.getByTestId('usage-day-labels').locator('span').count()) === 7);
  assert.deepEqual(bodies('usage_daily').at(-1), { startAtMs: Date.parse('2026-03-12T00:00:00+08:00') });
  // Sessions with turns 0..9 days ago: within seven days only models A..F.
  await until('six models', async () => (await legend.count()) === 6);

  // CSV of the 7 days: the picker offers the default name; the button shows the rows, then "CSV".
  await page.getByTestId('usage-csv').click();
  await saveThroughPicker(scratch, 'kestrune-usage.csv');
  await until('done', async () => (await page.getByTestId('usage-csv').getAttribute('data-state')) === 'done');
  const count = Number((await page.getByTestId('usage-csv').textContent()).replace(/\D/g, ''));
  const csv = readFileSync(join(scratch, 'kestrune-usage.csv'), 'utf8').split('\r\n').filter(Boolean);
  assert.equal(csv.length - 1, count);
  assert.ok(count >= 6, `rows ${count}`);
  assert.deepEqual(bodies('export_usage_csv').at(-1), { path: join(scratch, 'kestrune-usage.csv'), startAtMs: Date.parse('2026-03-12T00:00:00+08:00') });
  await until('back to CSV', async () => (await page.getByTestId('usage-csv').textContent()).trim() === 'CSV', 6000);
});

test('usage activity: metrics, the 182-cell grid per range, and a message count with "+" past 60 sessions', async () => {
  await page.getByTestId('usage-tab-activity').click();
  const metric = (key) => page.getByTestId(`usage-metric-${key}`).locator('dd');
  // 7 days: sessions of days 0, 0, 1, 2, 5, 6 — the seventh day back is 6.
  await until('sessions', async () => (await metric('sessions').textContent()) === '6');
  await until('messages', async () => (await metric('messages').count()) === 1);
  assert.equal(await metric('messages').textContent(), '12');
  assert.equal(await metric('active-days').textContent(), '5');
  assert.equal(await metric('current-streak').textContent(), '3d');
  assert.equal(await metric('longest-streak').textContent(), '3d');
  assert.equal(await metric('peak-hour').textContent(), '2 PM');
  const cells = page.getByTestId('usage-grid').locator('.usage-cell');
  assert.equal(await cells.count(), 182);
  assert.equal(await page.getByTestId('usage-grid').locator('.usage-cell.empty').count(), 14);
  // The last cell is the current hour.
  assert.equal(await cells.last().getAttribute('title'), 'Mar 18, 03:00 PM – Mar 18, 03:59 PM · 0 tasks');
  await shot('usage-activity-7d');

  await page.getByTestId('usage-range-90d').click();
  await until('61 sessions', async () => (await metric('sessions').textContent()) === String(SESSIONS));
  await until('messages of 60 sessions', async () => (await metric('messages').count()) === 1 && (await metric('messages').textContent()).endsWith('+'));
  assert.equal(await metric('messages').textContent(), '18+');
  assert.equal(await metric('longest-streak').textContent(), '52d');
  assert.equal(await page.getByTestId('usage-grid').locator('.usage-cell.empty').count(), 2);
  // Each 90-day cell spans 12 hours: today's second half holds the two sessions of 14:00.
  assert.equal(await cells.last().getAttribute('title'), 'Mar 18, 12:00 PM – Mar 18, 11:59 PM · 2 tasks');
  assert.equal(await cells.last().getAttribute('data-level'), '2');
  // No more than 60 threads were read, each with the limit 1000.
  const reads = bodies('list_items').filter((b) => b.limit === 1000);
  assert.ok(reads.length > 0 && reads.every((b) => b.offset === 0));
  assert.deepEqual(bodies('list_sessions').filter((b) => b.limit === 5000).at(-1), { limit: 5000, offset: 0 });
  await shot('usage-activity-90d');
});

test('welcome overview in code mode: metrics, grid, daily bars and model rows per range', async () => {
  await page.keyboard.press('Escape');
  await openPage({ mode: 'dev' });
  const overview = page.getByTestId('welcome-usage');
  await overview.waitFor();
  assert.equal(await overview.getAttribute('data-range'), 'all');
  assert.deepEqual(bodies('get_usage_overview').at(-1), { startMs: null });
  const metric = (key) => overview.getByTestId(`usage-metric-${key}`).locator('dd');
  await until('all sessions', async () => (await metric('sessions').textContent()) === String(SESSIONS));
  await until('messages', async () => (await metric('messages').count()) === 1);
  assert.equal(await metric('messages').textContent(), '18+');
  assert.equal(await metric('favorite-model').textContent(), 'Model A');
  assert.match(await metric('tokens').textContent(), /^\d+(\.\d)?K$/);
  assert.equal(await overview.getByTestId('usage-grid').locator('.usage-cell').count(), 182);
  assert.equal(await overview.getByTestId('usage-grid').locator('.usage-cell.empty').count(), 0);
  assert.equal(await overview.getByTestId('usage-grid').locator('.usage-cell').last().getAttribute('title'), 'Mar 18, 2026 · 2 tasks');
  await shot('welcome-overview-en');

  await overview.getByTestId('usage-tab-models').click();
  await overview.getByTestId('welcome-usage-models').waitFor();
  assert.equal(await overview.getByTestId('welcome-usage-model').count(), MODELS);
  const bars = overview.getByTestId('welcome-usage-bar');
  assert.ok((await bars.count()) <= 12 && (await bars.count()) > 0);
  assert.equal(await bars.last().locator('.usage-bar-label').textContent(), '03-18');
  await shot('welcome-models-en');

  await overview.getByTestId('usage-range-7d').click();
  assert.deepEqual(bodies('get_usage_overview').at(-1), { startMs: Date.parse('2026-03-12T00:00:00+08:00') });
  await until('six models', async () => (await overview.getByTestId('welcome-usage-model').count()) === 6);
  await overview.getByTestId('usage-tab-overview').click();
  await until('six sessions', async () => (await metric('sessions').textContent()) === '6');
  assert.equal(await overview.getByTestId('usage-grid').locator('.usage-cell.empty').count(), 14);
});

test('zh-CN, dark, 900x700: every screen in Chinese only, with nothing cut off', async () => {
  await chooseLanguage(page, 'zh-CN');
  await chooseTheme(page, 'dark');
  await page.setViewportSize({ width: 900, height: 700 });
  const overview = page.getByTestId('welcome-usage');
  await overview.getByTestId('usage-metric-sessions').getByText('会话').waitFor();
  assert.deepEqual(await otherLanguage(overview, 'zh-CN'), []);
  await overview.scrollIntoViewIfNeeded();
  await shot('welcome-overview-zh-dark-small');
  await overview.getByTestId('usage-tab-models').click();
  assert.deepEqual(await otherLanguage(overview, 'zh-CN'), []);
  await shot('welcome-models-zh-dark-small');

  await page.getByTestId('titlebar-sidebar').click();
  await page.getByTestId('nav-settings').click();
  await openSection('data');
  await until('facts', async () => (await fact('sessions').textContent()) !== '—');
  assert.deepEqual(await otherLanguage(win().locator('.settings-body'), 'zh-CN'), []);
  await shot('data-zh-dark-small');
  await openSection('usage');
  await page.getByTestId('usage-legend').waitFor();
  assert.deepEqual(await otherLanguage(win().locator('.settings-body'), 'zh-CN'), []);
  await page.getByTestId('usage-legend-row').last().getByText('其他').waitFor();
  await shot('usage-overview-zh-dark-small');
  await page.getByTestId('usage-tab-activity').click();
  await page.getByTestId('usage-metric-peak-hour').waitFor();
  assert.deepEqual(await otherLanguage(win().locator('.settings-body'), 'zh-CN'), []);
  await shot('usage-activity-zh-dark-small');
});

test('en-US dark at 1440x900 and a failed read of the daily rows', async () => {
  await openPage({ language: 'en-US' });
  await chooseTheme(page, 'dark');
  await openSection('usage');
  await page.getByTestId('usage-legend').waitFor();
  assert.deepEqual(await otherLanguage(win().locator('.settings-body'), 'en-US'), []);
  await shot('usage-overview-en-dark');
  await openSection('data');
  await shot('data-en-dark');
  // Rows that cannot be read: the note says so, the overview says there is nothing to chart.
  await page.route('**/invoke/usage_daily', (route) => route.fulfill({ status: 400, contentType: 'application/json', body: JSON.stringify({ error: 'database is locked' }) }));
  await openSection('usage');
  await page.getByTestId('usage-range-90d').click();
  await page.getByTestId('usage-note').getByText('Usage data is unavailable right now.').waitFor();
  assert.equal(await page.getByTestId('usage-empty').textContent(), 'No usage in this range.');
  await page.unroute('**/invoke/usage_daily');
});
