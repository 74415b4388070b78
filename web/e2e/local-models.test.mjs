// The local models tab in a real browser against the real binary, with the hub and the runtime
// release API played by one loopback server (KESTRUNE_HUB_URL, KESTRUNE_RELEASES_URL) and
// kestrune-fake-llama-server as the runtime in the release archive: download, cancel and resume,
// a restart mid-download, run without a runtime, runtime install and update, parameters, run and
// stop, default, the card menu by keyboard, hub browsing and its failure, and the polling.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { mkdtempSync } from 'node:fs';
import { createServer } from 'node:http';
import { arch, tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { AppProcess, newDataRoot } from './app-process.mjs';
import { launchBrowser } from './browser.mjs';
import { assertCleanExit, bridgeRecorder, invokeNative, runtimeArchive, screenshotter, signIn, closeAll } from './support.mjs';

const shot = screenshotter('local-models', () => page);

const REPO = 'M4-ai/TinyMistral-248M-v2-Instruct-GGUF';
const FILE = 'TinyMistral-248M-v2-Instruct.Q2_K.gguf';
const MODEL_PATH = `/${REPO}/resolve/main/${FILE}`;
const BODY = Buffer.alloc(3_000_000, 0);
for (let i = 0; i < BODY.length; i++) BODY[i] = (i * 31) >> 2;
// The hub hands the file out slowly enough to cancel it and to stop the app halfway.
const PIECE = 150_000;
const PIECE_DELAY_MS = 400;
const CANCELLED = 'Download cancelled; the partial file is retained for resume.';

/** The hub and the release API on one loopback port; `hub.fail` makes the search answer 500. */
async function startNet(archive) {
  const asset = `llama-b7100-bin-ubuntu-${arch() === 'arm64' ? 'arm64' : 'x64'}.tar.gz`;
  const state = { fail: false, ranges: [] };
  const server = createServer(async (req, res) => {
    const url = new URL(req.url, 'http://x');
    if (url.pathname === '/api/models') {
      if (state.fail) {
        res.writeHead(500, { 'Content-Type': 'application/json' }).end('{"error":"down"}');
        return;
      }
      const list = [
        { id: REPO, downloads: 1234567, likes: 4321, gated: false, siblings: [{ rfilename: FILE }, { rfilename: 'TinyMistral.Q8_0.gguf' }, { rfilename: 'README.md' }] },
        { id: 'someone/Gated-GGUF', downloads: 12, likes: 0, gated: 'auto', siblings: [{ rfilename: 'gated.Q4_K_M.gguf' }] },
      ];
      res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify(list));
      return;
    }
    if (url.pathname === MODEL_PATH) {
      const range = /^bytes=(\d+)-$/.exec(req.headers.range ?? '');
      const from = range ? Number(range[1]) : 0;
      state.ranges.push(from);
      const headers = { 'Content-Type': 'application/octet-stream', 'Content-Length': String(BODY.length - from) };
      if (range) headers['Content-Range'] = `bytes ${from}-${BODY.length - 1}/${BODY.length}`;
      res.writeHead(range ? 206 : 200, headers);
      let closed = false;
      res.on('close', () => (closed = true));
      for (let at = from; at < BODY.length && !closed; at += PIECE) {
        res.write(BODY.subarray(at, Math.min(at + PIECE, BODY.length)));
        await new Promise((r) => setTimeout(r, PIECE_DELAY_MS));
      }
      res.end();
      return;
    }
    if (url.pathname === '/repos/ggml-org/llama.cpp/releases/latest') {
      const digest = createHash('sha256').update(archive).digest('hex');
      const body = { tag_name: 'b7100', assets: [{ name: asset, browser_download_url: `${base()}/a/${asset}`, digest: `sha256:${digest}` }] };
      res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify(body));
      return;
    }
    if (url.pathname === `/a/${asset}`) {
      res.writeHead(200, { 'Content-Type': 'application/gzip', 'Content-Length': String(archive.length) });
      // In three parts, so the progress is seen on its way.
      const third = Math.ceil(archive.length / 3);
      for (let at = 0; at < archive.length; at += third) {
        res.write(archive.subarray(at, at + third));
        await new Promise((r) => setTimeout(r, 700));
      }
      res.end();
      return;
    }
    res.writeHead(404).end();
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const port = server.address().port;
  const base = () => `http://127.0.0.1:${port}`;
  return {
    state,
    base,
    stop: () => new Promise((r) => server.close(r)),
    // Gone from the network and back on the same port: nothing answers there meanwhile.
    pause: () => {
      const closed = new Promise((r) => server.close(r));
      server.closeAllConnections();
      return closed;
    },
    resume: () => new Promise((r) => server.listen(port, '127.0.0.1', r)),
  };
}

let app, browser, page, net, scratch, root;
const bridge = bridgeRecorder();
const { errors, called, bodies, until } = bridge;

const env = () => ({ KESTRUNE_HUB_URL: net.base(), KESTRUNE_RELEASES_URL: net.base() });
const card = (id) => page.locator(`[data-testid=local-card][data-model="${id}"]`);
const stateOf = (id) => card(id).getAttribute('data-state');
const waitState = (id, state, timeoutMs = 20000) => until(`${id} ${state}`, async () => (await stateOf(id)) === state, timeoutMs);
const activityLine = () => page.getByTestId('local-activity-line').textContent();
const errorText = () => page.getByTestId('local-error-text').textContent();

async function openLocalTab() {
  await page.getByTestId('nav-models').click();
  await page.getByTestId('models-page').waitFor();
  // A fresh data root has no provider: the model dialog opens by itself on the cloud tab, once the
  // provider list has come (which may be after the page shows): close it whenever it is there.
  await until('the local tab', async () => {
    if (await page.getByTestId('model-dialog').isVisible()) await page.getByTestId('dialog-close').click();
    await page.getByTestId('tab-local').click({ timeout: 2000 }).catch(() => undefined);
    return (await page.getByTestId('tab-local').getAttribute('aria-selected')) === 'true';
  });
  await card('tiny-mistral').waitFor({ timeout: 20000 });
}

before(async () => {
  scratch = mkdtempSync(join(tmpdir(), 'kestrune-local-e2e-'));
  net = await startNet(runtimeArchive(scratch));
  root = newDataRoot('kestrune-local-e2e-');
  app = await AppProcess.start({ root, env: env() });
  browser = await launchBrowser();
  await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: app.origin });
  page = bridge.watch(await browser.context.newPage());
  await page.setViewportSize({ width: 1440, height: 900 });
  await signIn(page, app.address);
  await openLocalTab();
});

after(async () => {
  // A model server outlives the app by design: never leave one behind.
  if (app) await invokeNative(app, 'local_model_stop').catch(() => undefined);
  await closeAll({ browser, app, stops: [net], folders: [root, scratch], errors });
});

test('the local tab lists the catalogue with states, facts and the missing-runtime bar', async () => {
  assert.equal(await page.getByTestId('local-card').count(), 4);
  // Like the cloud tab's, the tab's count is of the models the user has: none installed yet.
  assert.match(await page.getByTestId('tab-local').textContent(), /Local models\s*0/);
  await page.getByTestId('runtime-bar').waitFor();
  const tiny = card('tiny-mistral');
  assert.deepEqual(await tiny.getByTestId('local-facts').locator('span').allTextContents(), ['Q2_K', '101 MB', '4k ctx']);
  assert.equal(await tiny.getByTestId('local-capabilities').textContent(), 'Fast · Text');
  // The state follows the detected memory: above 90 % of it a model is incompatible, yet installable.
  const hw = await page.evaluate(async () => (await fetch('/invoke/local_model_hardware', { method: 'POST', body: '{}', headers: { 'Content-Type': 'application/json' } })).json());
  const big = 22 * 1024 ** 3;
  const expected = hw.memory_bytes && big > 0.9 * hw.memory_bytes ? 'incompatible' : 'available';
  assert.equal(await stateOf('qwen3-coder'), expected);
  if (expected === 'incompatible') {
    assert.equal(await card('qwen3-coder').getByTestId('local-memory').textContent(), 'May exceed detected memory');
    assert.equal(await card('qwen3-coder').getByTestId('local-install').isEnabled(), true);
  }
  // The search narrows the list and the count follows it.
  await page.getByTestId('models-search').fill('REASONING');
  await until('filtered', async () => (await page.getByTestId('local-card').count()) === 1);
  assert.equal(await page.getByTestId('models-count').textContent(), '1 result');
  await page.getByTestId('models-search').fill('nothing like this');
  await page.getByTestId('local-empty').waitFor();
  await page.getByTestId('models-search').fill('');
  await page.getByTestId('local-subtab-installed').click();
  await page.getByTestId('local-empty').waitFor();
  await page.getByTestId('local-subtab-recommended').click();
  await shot('catalogue-en');
});

test('a download is started with the first quantization, cancelled, and resumed after a restart', async () => {
  await card('tiny-mistral').getByTestId('local-install').click();
  await waitState('tiny-mistral', 'downloading');
  assert.deepEqual(bodies('local_model_download')[0], {
    modelId: 'tiny-mistral',
    quantization: 'Q2_K',
    url: `${net.base()}${MODEL_PATH}`,
  });
  await until('progress', async () => /\d+%/.test(await activityLine()));
  await shot('downloading-en');
  await page.getByTestId('local-cancel').click();
  await until('cancelled', async () => (await activityLine()) === CANCELLED);
  assert.equal(bodies('local_model_cancel_download').length, 1);
  await waitState('tiny-mistral', 'error');
  await shot('cancelled-en');

  // Retry resumes from the bytes kept; the app is stopped halfway and started again.
  await page.getByTestId('local-retry').click();
  await until('resumed', async () => net.state.ranges.length === 2 && net.state.ranges[1] > 0);
  await waitState('tiny-mistral', 'downloading');
  const exit = await app.stop();
  assertCleanExit(exit, app);
  app = await AppProcess.start({ root, port: app.port, env: env() });
  await page.goto(app.address);
  await signIn(page, app.address);
  await openLocalTab();
  // The download left unfinished shows again, from the activity list, with its retry.
  await waitState('tiny-mistral', 'error');
  await page.getByTestId('local-retry').waitFor();
  await shot('after-restart-en');
  // Quitting either stops the job (a cancellation) or cuts it (found interrupted at the start).
  assert.ok([CANCELLED, 'Interrupted when Kestrune last closed; retry to resume from the partial file.'].includes(await activityLine()));
  await page.getByTestId('local-retry').click();
  await until('finished', async () => (await stateOf('tiny-mistral')) === 'ready' || (await page.getByTestId('local-error').count()) > 0, 90000);
  if (await page.getByTestId('local-error').count()) assert.fail(`download failed: ${await errorText()}`);
  assert.ok(net.state.ranges.at(-1) > 0, `the last request resumed: ${net.state.ranges}`);
  assert.match(await page.getByTestId('local-subtab-installed').textContent(), /Installed\s*1/);
  assert.match(await page.getByTestId('tab-local').textContent(), /Local models\s*1/);
});

test('without the download server nothing is offered for download, and the downloaded model keeps its state', async () => {
  assert.equal(await page.getByTestId('hub-unreachable').count(), 0);
  const others = (await page.getByTestId('local-card').evaluateAll((cards) => cards.map((c) => c.dataset.model))).filter((id) => id !== 'tiny-mistral');
  assert.equal(others.length, 3);
  await net.pause();
  const notReachable = async (language, label, sentence) => {
    await page.reload();
    await page.getByTestId('main-layout').waitFor();
    await openLocalTab();
    await page.getByTestId('hub-unreachable').waitFor({ timeout: 30000 });
    assert.equal(await page.getByTestId('hub-unreachable').locator('span').textContent(), sentence);
    assert.equal(await stateOf('tiny-mistral'), 'ready');
    for (const id of others) {
      const state = await stateOf(id);
      assert.ok(['unreachable', 'incompatible'].includes(state), `${id} is ${state}`);
      if (state === 'unreachable') assert.equal(await card(id).getByTestId('local-state').textContent(), label);
      // No install is offered while nothing can be downloaded; it says why.
      assert.equal(await card(id).getByTestId('local-install').isDisabled(), true);
      assert.equal(await card(id).getByTestId('local-install').getAttribute('title'), sentence);
    }
    assert.doesNotMatch(await page.getByTestId('models-page').innerText(), language === 'en-US' ? /\bAvailable\b/ : /可安装|Available/);
  };
  await notReachable('en-US', 'Not reachable', 'The download server cannot be reached, so models cannot be downloaded right now. Models already downloaded still run.');
  await shot('hub-unreachable-en-US-1440');
  await page.evaluate(() => localStorage.setItem('kestrune.locale', 'zh-CN'));
  await notReachable('zh-CN', '无法连接', '无法连接下载服务器，暂时无法下载模型。已下载的模型仍可运行。');
  await page.setViewportSize({ width: 900, height: 700 });
  await shot('hub-unreachable-zh-CN-900');
  await page.evaluate(() => localStorage.setItem('kestrune.locale', 'en-US'));
  await page.setViewportSize({ width: 1440, height: 900 });
  await page.reload();
  await page.getByTestId('main-layout').waitFor();
  await openLocalTab();
  await page.getByTestId('hub-unreachable').waitFor({ timeout: 30000 });
  // Back on the network, one more try finds it.
  await net.resume();
  await page.getByTestId('hub-check').click();
  await page.getByTestId('hub-unreachable').waitFor({ state: 'detached', timeout: 20000 });
  for (const id of others) assert.ok(['available', 'incompatible'].includes(await stateOf(id)), id);
  // Reached again, installing is offered again.
  for (const id of others) assert.equal(await card(id).getByTestId('local-install').isEnabled(), true, id);
  assert.equal(await stateOf('tiny-mistral'), 'ready');
});

test('run without a runtime says so in the error bar, which copies its text', async () => {
  await card('tiny-mistral').getByTestId('local-run').click();
  await page.getByTestId('local-error').waitFor();
  assert.match(await errorText(), /local runtime is not installed/);
  await page.getByTestId('local-error-copy').click();
  await until('copied', async () => (await page.getByTestId('local-error-copy').textContent()).includes('Copied'));
  assert.match(await page.evaluate(() => navigator.clipboard.readText()), /local runtime is not installed/);
  await shot('error-bar-en');
  await until('copy label back', async () => (await page.getByTestId('local-error-copy').textContent()).includes('Copy'), 3000);
});

test('the runtime installs from the release, then updates with force', async () => {
  await page.getByTestId('runtime-bar-install').click();
  await page.getByTestId('runtime-card').waitFor();
  assert.equal(await page.getByTestId('runtime-badge').textContent(), 'Not installed');
  // The model folder and the free space of its disk.
  await until('storage', async () => /local-models\/models$/.test(await page.getByTestId('storage-directory').textContent()));
  assert.match(await page.getByTestId('runtime-free').textContent(), /^[\d.]+ (KB|MB|GB|TB) free$/);
  await page.getByTestId('runtime-install').click();
  assert.deepEqual(bodies('local_model_install_runtime')[0], { force: false });
  // Starting clears the error bar.
  assert.equal(await page.getByTestId('local-error').count(), 0);
  await page.getByTestId('runtime-progress').waitFor();
  await until('task shown', async () => (await page.getByTestId('runtime-task').count()) === 1);
  assert.equal((await page.getByTestId('runtime-task').textContent()).length, 8);
  await shot('runtime-installing-en');
  await until('ready', async () => (await page.getByTestId('runtime-badge').textContent()) === 'Ready · b7100', 30000);
  assert.equal(await page.getByTestId('runtime-install').textContent(), 'Update and re-detect');
  await page.getByTestId('runtime-install').click();
  assert.deepEqual(bodies('local_model_install_runtime')[1], { force: true });
  await until('ready again', async () => (await page.getByTestId('runtime-badge').textContent()) === 'Ready · b7100' && (await page.getByTestId('runtime-task').count()) === 0, 30000);
  await shot('runtime-ready-en');
  // The header button hides the card; a ready runtime shows no bar.
  await page.getByTestId('runtime-toggle').click();
  assert.equal(await page.getByTestId('runtime-card').count(), 0);
  assert.equal(await page.getByTestId('runtime-bar').count(), 0);
});

test('the parameters dialog estimates every change and saves', async () => {
  await card('tiny-mistral').getByTestId('local-details').click();
  const dialog = page.getByTestId('local-dialog');
  await dialog.waitFor();
  await until('estimate', async () => /Memory estimate/.test(await page.getByTestId('local-estimate').textContent()));
  const before = called('local_model_estimate').length;
  for (const value of ['1024', '1536', '2048']) await page.getByTestId('param-context').fill(value);
  await page.getByTestId('param-kv').selectOption('q8');
  await until('estimates', async () => called('local_model_estimate').length >= before + 4);
  const contexts = bodies('local_model_estimate').map((b) => b.parameters.context_tokens);
  for (const c of [1024, 1536, 2048]) assert.ok(contexts.includes(c), `estimated ${c}: ${contexts}`);
  assert.equal(await page.getByTestId('param-context').getAttribute('max'), '4096');
  await page.getByTestId('param-template').fill('x');
  await page.getByTestId('param-template').fill('');
  await page.getByTestId('param-save').click();
  await until('saved', async () => (await page.getByTestId('local-dialog-notice').textContent()) === 'Parameters saved for this model.');
  assert.deepEqual(bodies('local_model_set_parameters')[0], {
    modelId: 'tiny-mistral',
    parameters: { quantization: 'Q2_K', context_tokens: 2048, kv_cache_type: 'q8', vision: false, mtp: false, chat_template: null },
  });
  await shot('parameters-en');
  await page.keyboard.press('Escape');
  await until('dialog closed', async () => (await dialog.count()) === 0);
  // The card shows the stored context.
  await until('card context', async () => (await card('tiny-mistral').getByTestId('local-facts').textContent()).includes('2k ctx'));
});

test('run and stop on port 4317; the card menu by keyboard; set default', async () => {
  await card('tiny-mistral').getByTestId('local-run').click();
  await until('started', async () => (await stateOf('tiny-mistral')) === 'running' || (await page.getByTestId('local-error').count()) > 0, 40000);
  if (await page.getByTestId('local-error').count()) assert.fail(`start failed: ${await errorText()}`);
  assert.deepEqual(bodies('local_model_start').at(-1), { modelId: 'tiny-mistral', port: 4317 });
  // A running model offers no "set default" in its menu.
  await card('tiny-mistral').getByTestId('local-menu').click();
  assert.equal(await page.getByTestId('local-set-default').count(), 0);
  await page.keyboard.press('Escape');
  await shot('running-en');
  await card('tiny-mistral').getByTestId('local-stop').click();
  await waitState('tiny-mistral', 'ready');
  assert.equal(called('local_model_stop').length, 1);

  const menu = card('tiny-mistral').getByTestId('local-menu');
  await menu.click();
  const focused = () => page.evaluate(() => document.activeElement?.getAttribute('data-testid'));
  await until('first item focused', async () => (await focused()) === 'local-set-default');
  await page.keyboard.press('End');
  assert.equal(await focused(), 'local-delete');
  await page.keyboard.press('ArrowDown');
  assert.equal(await focused(), 'local-set-default');
  await page.keyboard.press('ArrowUp');
  assert.equal(await focused(), 'local-delete');
  await page.keyboard.press('Home');
  assert.equal(await focused(), 'local-set-default');
  await page.keyboard.press('ArrowDown');
  assert.equal(await focused(), 'local-open-folder');
  await page.keyboard.press('Escape');
  assert.equal(await page.getByTestId('local-menu-list').count(), 0);
  // A click outside closes it too.
  await menu.click();
  await page.getByTestId('models-page').click({ position: { x: 5, y: 5 } });
  assert.equal(await page.getByTestId('local-menu-list').count(), 0);
  await menu.click();
  await page.getByTestId('local-set-default').click();
  await waitState('tiny-mistral', 'default');
  assert.equal(await page.evaluate(() => localStorage.getItem('kestrune.local.defaultModel')), 'tiny-mistral');
  // Enter on the card opens its dialog.
  await card('tiny-mistral').focus();
  await page.keyboard.press('Enter');
  await page.getByTestId('local-dialog').waitFor();
  await page.keyboard.press('Escape');
});

test('a running model is not deleted; a stopped one is, after the confirmation', async () => {
  await card('tiny-mistral').getByTestId('local-run').click();
  await waitState('tiny-mistral', 'running', 40000);
  await card('tiny-mistral').getByTestId('local-menu').click();
  await page.getByTestId('local-delete').click();
  await page.getByTestId('local-delete-confirm').click();
  await until('busy', async () => (await page.getByTestId('local-error').count()) > 0);
  assert.equal(await errorText(), 'Model is busy. Stop it and finish downloads before deleting.');
  assert.equal(called('local_model_delete').length, 0);
  await shot('delete-refused-en');
  await card('tiny-mistral').getByTestId('local-stop').click();
  await until('stopped', async () => (await stateOf('tiny-mistral')) !== 'running');
  await card('tiny-mistral').getByTestId('local-menu').click();
  await page.getByTestId('local-delete').click();
  await page.getByTestId('local-delete-confirm').click();
  await waitState('tiny-mistral', 'available');
  assert.deepEqual(bodies('local_model_delete'), [{ modelId: 'tiny-mistral' }]);
  assert.match(await page.getByTestId('local-subtab-installed').textContent(), /Installed\s*0/);
});

test('the hub is browsed with grouped digits; its failure offers a retry that searches again', async () => {
  await page.evaluate(() => (window.__stillHere = true));
  await page.getByTestId('browse-models').click();
  await until('results', async () => (await page.getByTestId('hub-result').count()) === 2);
  const first = page.getByTestId('hub-result').first();
  assert.match(await first.getByTestId('hub-numbers').textContent(), /1,234,567.*4,321.*2 GGUF files.*3 files/);
  assert.equal(await first.getByTestId('hub-inspect').isDisabled(), true);
  assert.equal(bodies('local_model_browse').at(-1).limit, 20);
  await shot('browse-en');
  net.state.fail = true;
  await page.getByTestId('models-search').fill('mistral');
  await page.getByTestId('hub-error').waitFor({ timeout: 20000 });
  assert.match(await page.getByTestId('hub-error').textContent(), /Unable to browse Hugging Face/);
  await shot('browse-failed-en');
  net.state.fail = false;
  await page.getByTestId('hub-retry').click();
  await until('results again', async () => (await page.getByTestId('hub-result').count()) === 2);
  assert.equal(await page.evaluate(() => window.__stillHere), true, 'the retry kept the page');
  assert.equal(bodies('local_model_browse').at(-1).query, 'mistral');
  await page.getByTestId('models-search').fill('');
  await page.getByTestId('local-subtab-recommended').click();
});

test('polling stays within its rates while idle and stops when the page is left', async () => {
  const local = () => bridge.calls.filter((c) => c.name.startsWith('local_model_'));
  const start = local().length;
  const windowMs = 15000;
  await new Promise((r) => setTimeout(r, windowMs));
  const idle = local().slice(start);
  const perMinute = (idle.length * 60000) / windowMs;
  // endpoint every 3 s, activity and runtime every 5 s, storage every 10 s: 50 a minute.
  assert.ok(perMinute <= 60, `${perMinute} local calls a minute: ${idle.map((c) => c.name)}`);
  assert.ok(idle.some((c) => c.name === 'local_model_endpoint'), 'the endpoint is polled');
  assert.equal(idle.filter((c) => c.name === 'local_model_browse').length, 0);
  await page.getByTestId('nav-skills').click();
  await until('left', async () => (await page.getByTestId('models-page').count()) === 0);
  const left = local().length;
  await new Promise((r) => setTimeout(r, 7000));
  assert.deepEqual(local().slice(left).map((c) => c.name), []);
});

test('the tab in Chinese and in the small window', async () => {
  await page.evaluate(() => localStorage.setItem('kestrune.locale', 'zh-CN'));
  await signIn(page, app.address, { language: 'zh-CN' });
  await openLocalTab();
  await page.setViewportSize({ width: 900, height: 700 });
  await page.getByTestId('runtime-toggle').click();
  await page.getByTestId('runtime-card').waitFor();
  const text = await page.getByTestId('models-page').innerText();
  for (const english of ['Installed', 'Running', 'Default', 'Compatible', 'Details', 'Runtime', 'Browse', 'free', 'Task', 'results'])
    assert.ok(!new RegExp(`\\b${english}\\b`).test(text), `"${english}" in the Chinese page`);
  assert.match(text, /已安装/);
  await shot('catalogue-zh-small');
  await page.setViewportSize({ width: 1440, height: 900 });
  await shot('catalogue-zh');
  await card('tiny-mistral').getByTestId('local-details').click();
  await page.getByTestId('local-dialog').waitFor();
  await page.setViewportSize({ width: 900, height: 700 });
  await shot('parameters-zh-small');
  await page.keyboard.press('Escape');
  await page.evaluate(() => localStorage.setItem('kestrune.locale', 'en-US'));
  await page.setViewportSize({ width: 1440, height: 900 });
});
