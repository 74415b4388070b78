// The native side's folder and file refusals, told in the interface's language with the folder named.
import { afterEach, describe, expect, it } from 'vitest';
import { setLanguage } from './';
import { errorSentence, isKnownError } from './errors';

const CASES: ReadonlyArray<readonly [string, string, string]> = [
  [
    'the credential key is kept by the desktop keyring, which is locked; the saved API keys open again once the keyring is unlocked',
    'The key that encrypts your saved API keys is kept by the desktop keyring, which is locked. Nothing was lost: the keys open again once you unlock the keyring.',
    '加密已保存 API 密钥的密钥存放在桌面密钥环中，而密钥环目前已锁定。没有任何数据丢失：解锁密钥环后即可再次打开这些密钥。',
  ],
  [
    'the credential key is kept by the desktop keyring, which is not available; the saved API keys open again once the keyring is available',
    'The key that encrypts your saved API keys is kept by the desktop keyring, which is not available right now. Nothing was lost: the keys open again once the keyring is available.',
    '加密已保存 API 密钥的密钥存放在桌面密钥环中，而密钥环目前不可用。没有任何数据丢失：密钥环恢复可用后即可再次打开这些密钥。',
  ],
  [
    'Kestrune does not open your home folder as a project: choose a project folder inside it',
    'Your home folder cannot be a project folder. Choose a folder inside it.',
    '主文件夹不能作为项目文件夹，请选择其中的一个文件夹。',
  ],
  [
    'Kestrune does not open /home/u/.ssh as a project: it holds keys or credentials',
    '/home/u/.ssh cannot be a project folder: it holds keys or credentials.',
    '/home/u/.ssh 不能作为项目文件夹：它存放密钥或凭据。',
  ],
  ['Kestrune does not open /etc as a project: it is a system folder', '/etc cannot be a project folder: it is a system folder.', '/etc 不能作为项目文件夹：它是系统文件夹。'],
  [
    'Kestrune does not open /home as a project: it holds your home folder; choose a folder inside it',
    '/home cannot be a project folder: it holds your home folder. Choose a folder inside your home folder.',
    '/home 不能作为项目文件夹：它包含你的主文件夹。请选择主文件夹中的一个文件夹。',
  ],
  ['Kestrune does not open proj as a project: it is not a full path', 'proj is not a full path. Choose the folder again.', 'proj 不是完整路径，请重新选择文件夹。'],
  [
    'Kestrune does not keep local models in your home folder: choose a folder inside it',
    'Local models cannot be kept in your home folder itself. Choose a folder inside it.',
    '本地模型不能直接存放在主文件夹中，请选择其中的一个文件夹。',
  ],
  [
    'Kestrune does not keep local models in /home: it holds your home folder; choose a folder inside it',
    'Local models cannot be kept in /home: it holds your home folder. Choose a folder inside your home folder.',
    '本地模型不能存放在 /home：它包含你的主文件夹。请选择主文件夹中的一个文件夹。',
  ],
  ['Kestrune does not keep local models in /etc: it is a system folder', 'Local models cannot be kept in /etc: it is a system folder.', '本地模型不能存放在 /etc：它是系统文件夹。'],
  ['Kestrune does not keep local models in models: it is not a full path', 'models is not a full path. Choose the folder again.', 'models 不是完整路径，请重新选择文件夹。'],
  ['Kestrune does not list docs: it is not a full path', 'docs is not a full path. Choose the folder again.', 'docs 不是完整路径，请重新选择文件夹。'],
  [
    '/w/big.log is 128.0 MiB, larger than the 16 MiB the editor opens',
    '/w/big.log is 128.0 MiB; the editor opens files of up to 16 MiB.',
    '/w/big.log 有 128.0 MiB；编辑器只能打开不超过 16 MiB 的文件。',
  ],
  // An answer cut off by Kestrune quitting, and as the next start finds it.
  [
    'turn interrupted: Kestrune is quitting',
    'Kestrune stopped before this answer was finished. What it wrote so far is kept; start Kestrune again to go on.',
    'Kestrune 在这条回答完成之前停止了。已写出的内容会保留；重新启动 Kestrune 后即可继续。',
  ],
  [
    'turn interrupted: Kestrune stopped before the turn ended',
    'Kestrune stopped before this answer was finished. What it wrote so far is kept; start Kestrune again to go on.',
    'Kestrune 在这条回答完成之前停止了。已写出的内容会保留；重新启动 Kestrune 后即可继续。',
  ],
];

describe('refusals of folders and files', () => {
  afterEach(() => setLanguage('zh-CN'));
  for (const [native, english, chinese] of CASES) {
    it(native, () => {
      expect(isKnownError(native)).toBe(true);
      setLanguage('en-US');
      expect(errorSentence(native)).toBe(english);
      setLanguage('zh-CN');
      expect(errorSentence(native)).toBe(chinese);
    });
  }
  it('leaves other texts as they are', () => {
    expect(errorSentence('not a git repository')).toBe('not a git repository');
  });
});
