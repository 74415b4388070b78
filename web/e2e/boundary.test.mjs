// Choosing a folder the native side refuses: "Open folder" in the file tree registers the folder
// first, shows the refusal as a sentence in the page's language and leaves the workspace unset,
// in en-US and zh-CN, at both window sizes; moving the local models to a refused folder says why
// in the page's language and moves nothing.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { after, before, test } from 'node:test';
import { AppProcess } from './app-process.mjs';
import { bridgeRecorder, chooseFolderInPicker, chooseLanguage, presetStorage, screenshots, signIn, closeAll, openPage } from './support.mjs';

let app, browser, page, home;
const bridge = bridgeRecorder({ console: ['error'] });
const { called, until } = bridge;
const argsOf = (call) => JSON.parse(call.body);

const REFUSALS = {
  'en-US': {
    home: 'Your home folder cannot be a project folder. Choose a folder inside it.',
    keys: (folder) => `${folder} cannot be a project folder: it holds keys or credentials.`,
    storageHome: 'Local models cannot be kept in your home folder itself. Choose a folder inside it.',
    storageHoldsHome: (folder) =>
      `Local models cannot be kept in ${folder}: it holds your home folder. Choose a folder inside your home folder.`,
  },
  'zh-CN': {
    home: '主文件夹不能作为项目文件夹，请选择其中的一个文件夹。',
    keys: (folder) => `${folder} 不能作为项目文件夹：它存放密钥或凭据。`,
    storageHome: '本地模型不能直接存放在主文件夹中，请选择其中的一个文件夹。',
    storageHoldsHome: (folder) => `本地模型不能存放在 ${folder}：它包含你的主文件夹。请选择主文件夹中的一个文件夹。`,
  },
};

before(async () => {
  app = await AppProcess.start();
  home = join(app.root, 'home');
  mkdirSync(join(home, 'proj'), { recursive: true });
  mkdirSync(join(home, '.ssh'), { recursive: true });
  ({ browser, page } = await openPage(bridge));
});

after(() => closeAll({ browser, app }));

/** Chooses `folder` in the in-page picker that the button `opener` opens. */
async function pickIn(opener, folder) {
  await page.getByTestId(opener).click();
  await chooseFolderInPicker(page, folder, until);
  await page.getByTestId('file-picker').waitFor({ state: 'detached' });
}

async function showFilesTab() {
  await page.evaluate(() => {
    localStorage.setItem('inspector.collapsed', 'false');
    localStorage.setItem('inspector.activeTab', 'files');
  });
  await page.reload();
  await page.getByTestId('main-layout').waitFor({ timeout: 15000 });
  await page.getByTestId('files-no-workspace').waitFor();
}

for (const language of ['en-US', 'zh-CN']) {
  test(`"Open folder" with the home folder or ~/.ssh shows the refusal and opens nothing (${language})`, async () => {
    const texts = REFUSALS[language];
    await page.setViewportSize({ width: 1440, height: 900 });
    await presetStorage(page, { 'kestrune.locale': language });
    await signIn(page, app.address, { language });
    await chooseLanguage(page, language);
    await showFilesTab();

    for (const [folder, text] of [
      [home, texts.home],
      [join(home, '.ssh'), texts.keys(join(home, '.ssh'))],
    ]) {
      const before = called('register_workspace').length;
      await pickIn('files-open-folder', folder);
      const toast = page.getByTestId('toast').filter({ hasText: text });
      await toast.waitFor();
      await until('the registration', async () => called('register_workspace').slice(before).some((c) => argsOf(c).rootPath === folder));
      // Nothing bound: no folder stored, the tree still asks for one, nothing listed from the folder.
      assert.equal(await page.evaluate(() => localStorage.getItem('kestrune.workspacePath')), null);
      assert.equal(await page.getByTestId('files-no-workspace').isVisible(), true);
      const tag = folder === home ? 'home' : 'ssh';
      await page.screenshot({ path: join(screenshots, `boundary-files-${tag}-${language}.png`) });
      await toast.waitFor({ state: 'detached', timeout: 15000 }).catch(() => {});
    }

    await page.setViewportSize({ width: 900, height: 700 });
    await pickIn('files-open-folder', home);
    await page.getByTestId('toast').filter({ hasText: texts.home }).first().waitFor();
    assert.equal(await page.evaluate(() => localStorage.getItem('kestrune.workspacePath')), null);
    await page.screenshot({ path: join(screenshots, `boundary-files-home-${language}-900.png`) });
    const other = language === 'en-US' ? /[\u4e00-\u9fff]/ : /\b(cannot|folder|project)\b/;
    const toasts = await page.getByTestId('toast').allTextContents();
    for (const toast of toasts) assert.doesNotMatch(toast, other, toast);
  });
}

for (const language of ['en-US', 'zh-CN']) {
  test(`moving the local models to the home folder or its parent shows why, and moves nothing (${language})`, async () => {
    const texts = REFUSALS[language];
    await page.setViewportSize({ width: 1440, height: 900 });
    await presetStorage(page, { 'kestrune.locale': language });
    await signIn(page, app.address, { language });
    await chooseLanguage(page, language);
    await page.getByTestId('nav-models').click();
    await page.getByTestId('models-page').waitFor();
    // A fresh data root has no provider: the model dialog opens by itself on the cloud tab.
    if (await page.getByTestId('model-dialog').isVisible()) await page.getByTestId('dialog-close').click();
    await page.getByTestId('tab-local').click();
    await page.getByTestId('runtime-bar-install').click();
    await page.getByTestId('runtime-card').waitFor();
    const directory = await page.getByTestId('storage-directory').textContent();
    await until('the move allowed', async () => page.getByTestId('storage-move').isEnabled());

    for (const [folder, text, tag] of [
      [home, texts.storageHome, 'home'],
      [dirname(home), texts.storageHoldsHome(dirname(home)), 'parent'],
    ]) {
      const before = called('local_model_migrate_storage').length;
      await pickIn('storage-move', folder);
      await page.getByTestId('confirm-ok').click();
      await until('the move asked', async () => called('local_model_migrate_storage').slice(before).some((c) => argsOf(c).destination === folder));
      const error = page.getByTestId('local-error-text');
      await error.waitFor();
      assert.equal(await error.textContent(), text);
      assert.equal(await page.getByTestId('storage-directory').textContent(), directory);
      await page.screenshot({ path: join(screenshots, `boundary-storage-${tag}-${language}.png`) });
    }
    await page.setViewportSize({ width: 900, height: 700 });
    await page.getByTestId('local-error').scrollIntoViewIfNeeded();
    await page.screenshot({ path: join(screenshots, `boundary-storage-parent-${language}-900.png`) });
    const other = language === 'en-US' ? /[\u4e00-\u9fff]/ : /\b(cannot|folder|models)\b/;
    assert.doesNotMatch(await page.getByTestId('local-error-text').textContent(), other);
  });
}
