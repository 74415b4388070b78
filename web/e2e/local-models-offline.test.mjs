// The local models tab when the model hub cannot be reached at all (its name does not resolve):
// the tab says so before anything is tried, offering no model as available and no install to
// press (the bar offers to check again), and a download tried all the same says so in a sentence
// of the interface's language (and again in Chinese after a language switch), never as the
// transfer library's own words.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { AppProcess, newDataRoot } from './app-process.mjs';
import { bridgeRecorder, call, screenshotter, signIn, closeAll, openPage } from './support.mjs';

const shot = screenshotter('local-models-offline', () => page);

let app, browser, page, root;
const bridge = bridgeRecorder();
const { errors, until } = bridge;

const card = (id) => page.locator(`[data-testid=local-card][data-model="${id}"]`);
// Failures show in the activity line or, when the call itself fails, in the error bar.
const failureText = async () => {
  const bar = page.getByTestId('local-error-text');
  if (await bar.count()) return bar.textContent();
  const line = page.locator('[data-testid=local-activity][data-status] [data-testid=local-activity-line]');
  return (await line.count()) ? line.textContent() : '';
};

async function openLocalTab() {
  if (!(await page.getByTestId('nav-models').isVisible())) await page.getByTestId('titlebar-sidebar').click();
  await page.getByTestId('nav-models').click();
  await page.getByTestId('models-page').waitFor();
  // A data root without providers may open the add-provider dialog by itself: close it first.
  await until('the local tab', async () => {
    if (await page.getByTestId('model-dialog').isVisible()) await page.getByTestId('dialog-close').click();
    await page.getByTestId('tab-local').click({ timeout: 2000 }).catch(() => undefined);
    return (await page.getByTestId('tab-local').getAttribute('aria-selected')) === 'true';
  });
  await card('tiny-mistral').waitFor({ timeout: 20000 });
}

before(async () => {
  root = newDataRoot('kestrune-local-offline-e2e-');
  // ".invalid" never resolves, so the hub is unreachable whatever the machine's network.
  app = await AppProcess.start({ root, env: { KESTRUNE_HUB_URL: 'http://hub.invalid', KESTRUNE_RELEASES_URL: 'http://hub.invalid' } });
  ({ browser, page } = await openPage(bridge));
});

after(() => closeAll({ browser, app, folders: [root], errors }));

// Before any install, the tab says that nothing can be downloaded, and no model reads "Available".
async function saysUnreachable(label, sentence) {
  const bar = page.getByTestId('hub-unreachable');
  await bar.waitFor({ timeout: 30000 });
  assert.equal(await bar.locator('span').textContent(), sentence);
  const states = await page.getByTestId('local-card').evaluateAll((cards) => cards.map((c) => c.dataset.state));
  assert.equal(states.length, 4);
  // A download that failed before stays marked as failed.
  assert.ok(states.every((s) => ['unreachable', 'incompatible', 'error'].includes(s)), states.join());
  const unreachable = page.locator('[data-testid=local-card][data-state=unreachable]');
  assert.ok((await unreachable.count()) > 0);
  for (const text of await unreachable.getByTestId('local-state').allTextContents()) assert.equal(text, label);
  // Nothing can be downloaded: the install is not offered as if it could, and says why.
  const install = card('tiny-mistral').getByTestId('local-install');
  assert.equal(await install.isDisabled(), true);
  assert.equal(await install.getAttribute('title'), sentence);
  // The bar's own control still works: it asks the download server again.
  assert.equal(await page.getByTestId('hub-check').isEnabled(), true);
}

/** A download of the smallest model tried all the same, as the card would start it. */
async function downloadAnyway() {
  const entry = (await call(page, 'local_model_catalog')).find((e) => e.id === 'tiny-mistral');
  const q = entry.quantizations[0];
  await call(page, 'local_model_download', { modelId: entry.id, quantization: q.name, url: q.download_url, ...(q.sha256 ? { sha256: q.sha256 } : {}) });
}

test('en-US 1440x900: an install without a reachable hub says so plainly', async () => {
  await page.setViewportSize({ width: 1440, height: 900 });
  await signIn(page, app.address, { language: 'en-US' });
  await openLocalTab();
  await saysUnreachable('Not reachable', 'The download server cannot be reached, so models cannot be downloaded right now. Models already downloaded still run.');
  assert.doesNotMatch(await page.getByTestId('models-page').innerText(), /\bAvailable\b/);
  await shot('catalogue-unreachable-en-US-1440');
  await page.getByTestId('hub-check').click();
  await page.getByTestId('hub-unreachable').waitFor();
  await downloadAnyway();
  await until('the failure', async () => (await failureText()) === 'Could not reach the download server. Check the network connection and try again.', 30000);
  assert.doesNotMatch(await page.getByTestId('models-page').innerText(), /resolve host|hub\.invalid/i);
  await shot('install-failed-en-US-1440');
});

test('zh-CN 900x700: a second try says it in Chinese', async () => {
  await page.setViewportSize({ width: 900, height: 700 });
  await page.evaluate(() => localStorage.setItem('kestrune.locale', 'zh-CN'));
  await page.reload();
  await page.getByTestId('main-layout').waitFor();
  await openLocalTab();
  await saysUnreachable('无法连接', '无法连接下载服务器，暂时无法下载模型。已下载的模型仍可运行。');
  assert.doesNotMatch(await page.getByTestId('models-page').innerText(), /可安装|Available/);
  await shot('catalogue-unreachable-zh-CN-900');
  await downloadAnyway();
  await until('the failure', async () => (await failureText()) === '无法连接下载服务器。请检查网络连接后重试。', 30000);
  assert.doesNotMatch(await page.getByTestId('models-page').innerText(), /resolve host|hub\.invalid/i);
  await page.getByTestId('local-error').scrollIntoViewIfNeeded().catch(() => undefined);
  await shot('install-failed-zh-CN-900');
});
