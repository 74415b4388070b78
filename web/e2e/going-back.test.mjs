// Back and forward inside Kestrune, and the way from a failed answer to its provider's settings, in
// a real browser tab against the real binary, in English and Chinese at 1440×900 and 900×700: the
// title bar's arrows, Ctrl+[ and Ctrl+] and the View menu's items move through the pages the user
// visited (Search → Skills → Integrations and back to where they began), never out of the app, and
// are greyed with nowhere to go; "Provider settings" under a refused key opens the model's dialog
// over the chat, and closing it leaves the user in the chat, where Back returns to the page before.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { newRoot, startApp } from './app-support.mjs';
import { bridgeRecorder, chatPath, closeAll, invokeNative, openOnWelcome, screenshotter, startFakeProvider, until } from './support.mjs';

const WIDE = { width: 1440, height: 900 };
const SMALL = { width: 900, height: 700 };
// At this width and below the sidebar is a drawer behind the title bar's sidebar button.
const NARROW_WIDTH = 980;

// A refused key, as the OpenAI API reference publishes the answer.
const OPENAI_401 = {
  error: { message: 'Incorrect API key provided: sk-going****back. You can find your API key at https://platform.openai.com/account/api-keys.', type: 'invalid_request_error', param: null, code: 'invalid_api_key' },
};

const LANGS = {
  'en-US': { settings: 'Provider settings', dialog: 'Edit model', sentence: 'Keyed refused the API key. Enter a valid key in the provider settings.' },
  'zh-CN': { settings: '服务商设置', dialog: '编辑模型', sentence: null },
};

let root, proj, app, provider, browser, page;
const bridge = bridgeRecorder({ console: ['error'], labelConsole: true, expected: (text) => /status of 40[01]/.test(text) });
const { errors } = bridge;
const shot = screenshotter('going-back', () => page);

before(async () => {
  root = newRoot('kestrune-going-back-');
  proj = join(root, 'home', 'proj');
  mkdirSync(proj, { recursive: true });
  writeFileSync(join(proj, 'README.md'), '# proj\n');
  provider = await startFakeProvider(root, [{ method: 'POST', path: chatPath, status: 401, body: OPENAI_401 }]);
  app = await startApp(root);
  await invokeNative(app, 'register_workspace', { rootPath: proj });
});

let keyed = null;
/**
 * The one provider, whose key its service refuses, made anew for each round: three refusals in a
 * row would pause a provider, and the round after would meet the pause instead of the refusal.
 */
async function keyedProvider() {
  if (keyed) {
    await invokeNative(app, 'delete_model', { id: keyed.model.id });
    await invokeNative(app, 'delete_provider', { id: keyed.provider.id });
  }
  const p = await invokeNative(app, 'create_provider', {
    input: { name: 'Keyed', protocol: 'openai', base_url: `${provider.base}/v1`, api_key: 'sk-going-back', default_headers_json: '{}', timeout_ms: 30000, max_retries: 0 },
  });
  const model = await invokeNative(app, 'create_model', { input: { provider_id: p.id, model_key: 'key-refused', display_name: 'Keyed', endpoint_mode: 'chat_completions' } });
  await invokeNative(app, 'set_default_model', { modelId: model.id });
  keyed = { provider: p, model };
}

after(() => closeAll({ browser, app, stops: [provider], folders: [root], errors }));

const shownPage = () => page.getByTestId('main-view').getAttribute('data-page');
const back = () => page.getByTestId('titlebar-back');
const forward = () => page.getByTestId('titlebar-forward');

/** Opens a sidebar page (through the drawer in a narrow window) and waits until it shows. */
async function goTo(id, size) {
  if (size.width <= NARROW_WIDTH) await page.getByTestId('titlebar-sidebar').click();
  await page.getByTestId(`nav-${id}`).click();
  await until(`the ${id} page`, async () => (await shownPage()) === id);
}

/** The View menu's Back and Forward items: whether each can be chosen. */
async function menuItems() {
  await page.getByTestId('menu-view').click();
  const items = { back: await page.getByTestId('menuitem-back').isEnabled(), forward: await page.getByTestId('menuitem-forward').isEnabled() };
  await page.keyboard.press('Escape');
  await page.getByTestId('menuitem-back').waitFor({ state: 'detached' });
  return items;
}

for (const [lang, size] of [
  ['en-US', WIDE],
  ['zh-CN', SMALL],
  ['en-US', SMALL],
  ['zh-CN', WIDE],
]) {
  const at = `${lang} ${size.width}×${size.height}`;

  test(`${at}: Back and Forward move through the pages visited inside Kestrune, never out of it`, async () => {
    await browser?.close();
    await keyedProvider();
    ({ browser, page } = await openOnWelcome(bridge, app, { language: lang, size, workspacePath: proj }));
    const address = page.url();
    // Nothing visited yet: both greyed, and the keys do nothing.
    assert.equal(await back().isDisabled(), true);
    assert.equal(await forward().isDisabled(), true);
    assert.deepEqual(await menuItems(), { back: false, forward: false });
    await page.keyboard.press('Control+BracketLeft');
    assert.equal(await shownPage(), 'welcome');

    for (const id of ['search', 'skills', 'integrations']) await goTo(id, size);
    assert.deepEqual(await menuItems(), { back: true, forward: false });
    await shot(`visited-${lang}-${size.width}`);
    for (const expected of ['skills', 'search', 'welcome']) {
      await page.keyboard.press('Control+BracketLeft');
      await until(`back on ${expected}`, async () => (await shownPage()) === expected);
    }
    // At the first page Back stays in Kestrune, greyed.
    await page.keyboard.press('Control+BracketLeft');
    await page.keyboard.press('Control+BracketLeft');
    assert.equal(await shownPage(), 'welcome');
    assert.equal(page.url(), address);
    await page.getByTestId('main-layout').waitFor();
    assert.equal(await back().isDisabled(), true);
    assert.equal(await forward().isEnabled(), true);
    await shot(`back-at-start-${lang}-${size.width}`);

    await page.keyboard.press('Control+BracketRight');
    await until('forward on search', async () => (await shownPage()) === 'search');
    await forward().click();
    await until('forward on skills', async () => (await shownPage()) === 'skills');
    await back().click();
    await until('back on search', async () => (await shownPage()) === 'search');
    // A new page drops the ones ahead.
    await goTo('artifacts', size);
    assert.equal(await forward().isDisabled(), true);
    assert.deepEqual(await menuItems(), { back: true, forward: false });
    await back().click();
    await until('back on search again', async () => (await shownPage()) === 'search');
    assert.equal(page.url(), address);
  });

  test(`${at}: "Provider settings" opens the dialog over the chat, and closing it leaves the user there`, async () => {
    const L = LANGS[lang];
    await page.getByTestId('titlebar-back').click();
    await until('the welcome page', async () => (await shownPage()) === 'welcome');
    const question = `Does my key work? (${at})`;
    await page.getByTestId('composer-input').fill(question);
    await page.keyboard.press('Enter');
    const view = page.locator('[data-testid=session-view]:not([hidden])');
    const row = view.locator('[data-testid=error-row][data-failure=provider_key_refused]');
    await row.waitFor({ timeout: 30000 });
    const sessionId = await view.getAttribute('data-session-id');
    if (L.sentence) assert.equal(await row.getByTestId('error-sentence').textContent(), L.sentence);
    const settings = row.getByTestId('error-settings');
    assert.equal(await settings.textContent(), L.settings);
    await settings.click();
    const dialog = page.getByTestId('model-dialog');
    await dialog.waitFor();
    // Over the chat: the page is still the session, the question and its failure behind the dialog.
    assert.equal(await shownPage(), 'session');
    assert.equal(await dialog.getAttribute('data-mode'), 'edit');
    assert.equal(await page.getByTestId('field-display-name').inputValue(), 'Keyed');
    assert.ok((await dialog.innerText()).includes(L.dialog), await dialog.innerText());
    if (lang === 'zh-CN') {
      // The dialog's own words (its labels and buttons) are Chinese; names of protocols and formats stay.
      const words = [...(await dialog.locator('label > span, button').allInnerTexts())].join(' ').replace(/OpenAI|Anthropic|JSON|API|Key|URL/g, '');
      assert.doesNotMatch(words, /[A-Za-z]{3,}/, words);
    }
    const box = await dialog.boundingBox();
    assert.ok(box.x >= 0 && box.y >= 0 && box.x + box.width <= size.width + 1, `the dialog inside the window: ${JSON.stringify(box)}`);
    await shot(`settings-over-chat-${lang}-${size.width}`);
    await page.getByTestId('dialog-close').click();
    await dialog.waitFor({ state: 'detached' });
    // Still in the chat, on the same session, with its failure.
    assert.equal(await shownPage(), 'session');
    assert.equal(await view.getAttribute('data-session-id'), sessionId);
    assert.ok((await view.textContent()).includes(question));
    await row.waitFor();
    // Opened again and closed with Escape: the same.
    await settings.click();
    await dialog.waitFor();
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    assert.equal(await shownPage(), 'session');
    await shot(`settings-closed-${lang}-${size.width}`);
    // Back goes to the page before the chat, inside Kestrune.
    await page.keyboard.press('Control+BracketLeft');
    await until('back on the welcome page', async () => (await shownPage()) === 'welcome');
    await page.keyboard.press('Control+BracketRight');
    await until('forward to the chat', async () => (await page.locator(`[data-testid=session-view][data-session-id="${sessionId}"]:not([hidden])`).count()) === 1);
  });
}
