// Native texts told in the interface's language: the texts of tools and git a user meets, each
// recognised whole and given its sentence; unknown texts stay as they are.
import { afterAll, describe, expect, it } from 'vitest';
import { describeFailure, errorSentence, isKnownError } from '../src/i18n/errors';
import { setLanguage } from '../src/i18n';

const inBoth = (error: unknown) => {
  setLanguage('en-US');
  const en = errorSentence(error);
  setLanguage('zh-CN');
  return [en, errorSentence(error)];
};

afterAll(() => setLanguage('zh-CN'));

describe('tool failures', () => {
  it.each([
    ['tool call rejected by user', 'You rejected this tool call.', '你拒绝了这次工具调用。'],
    ['cancelled', 'Stopped before it ran.', '已在运行前停止。'],
    ['not a file: docs/guide', 'No file at docs/guide: it is missing or not a file', 'docs/guide 处没有文件：它不存在或不是文件'],
    ['path outside workspace: ../x', 'Outside the workspace folder: ../x', '在工作区文件夹之外：../x'],
    ['old_text not found in file (patch conflict)', 'The text to replace was not found in the file.', '文件中找不到要替换的文本。'],
    ['failed to read file: No such file or directory', 'No such file or folder.', '文件或文件夹不存在。'],
    ['failed to read file: Permission denied', 'The file could not be read.', '无法读取该文件。'],
    ['command timed out after 30000ms', 'The command did not finish within 30 s and was ended.', '命令在 30 秒内没有完成，已被结束。'],
    ['dangerous command pattern detected: rm -rf /', 'The command was refused as dangerous (rm -rf /).', '命令被判定为危险操作，已拒绝（rm -rf /）。'],
  ])('%s', (native, en, zh) => {
    expect(inBoth(native)).toEqual([en, zh]);
    expect(isKnownError(native)).toBe(true);
  });

  it('a text only like a known one stays as it is', () => {
    expect(inBoth('the tool call rejected by user earlier')).toEqual(['the tool call rejected by user earlier', 'the tool call rejected by user earlier']);
    expect(isKnownError('weather service down')).toBe(false);
  });
});

describe('git failures', () => {
  it.each([
    ['fatal: No configured push destination.\nEither specify the URL from the command-line or configure a remote repository', '此分支没有可推送或拉取的远程仓库。'],
    [' ! [rejected]        main -> main (fetch first)\nerror: failed to push some refs', '远程仓库有你尚未拉取的更改。请先拉取，再推送。'],
    ['fatal: unable to access \'https://example.com/x.git/\': Could not resolve host: example.com', '无法连接到服务器。请检查网络连接。'],
    ['Author identity unknown\n\n*** Please tell me who you are.', 'Git 还不知道你的姓名和邮箱。请设置 user.name 和 user.email，然后再提交。'],
  ])('%s', (native, zh) => {
    setLanguage('zh-CN');
    expect(describeFailure(native, 'gitPushFailed')).toEqual({ sentence: '推送失败。', reason: zh, detail: native.trim() });
  });

  it('git words the page does not know follow the sentence as the detail', () => {
    setLanguage('en-US');
    expect(describeFailure('error: something new', 'gitCommitFailed')).toEqual({ sentence: 'Commit failed.', reason: null, detail: 'error: something new' });
    expect(describeFailure(new Error(''), 'gitPullFailed')).toEqual({ sentence: 'Pull failed.', reason: null, detail: null });
  });
});

// What an MCP file that gives no server is answered with, by either import: the native sentence
// recognised whole, its line and column or the form it found carried over.
describe('MCP files that give no server', () => {
  it.each([
    [
      'The MCP configuration is not valid JSON: line 16, column 13 starts a comment, and JSON has no comments. Remove the comment and import the file again.',
      'The MCP configuration is not valid JSON: line 16, column 13 starts a comment, and JSON has no comments. Remove the comment and import the file again.',
      'MCP 配置不是有效的 JSON：第 16 行第 13 列是注释，而 JSON 不支持注释。请删除注释后重新导入文件。',
    ],
    [
      'The MCP configuration is not valid JSON: line 3, column 26 has a comma before a closing bracket, which JSON does not allow. Remove the comma and import the file again.',
      'The MCP configuration is not valid JSON: line 3, column 26 has a comma before a closing bracket, which JSON does not allow. Remove the comma and import the file again.',
      'MCP 配置不是有效的 JSON：第 3 行第 26 列的逗号后紧跟右括号，JSON 不允许这样写。请删除该逗号后重新导入文件。',
    ],
    [
      'The MCP configuration is not valid JSON: expected ident at line 1, column 17.',
      'The MCP configuration is not valid JSON: it breaks off at line 1, column 17.',
      'MCP 配置不是有效的 JSON：在第 1 行第 17 列出错。',
    ],
    [
      'The MCP configuration lists its servers under "servers", as VS Code writes them; Kestrune reads servers listed under "mcpServers". Nothing was imported.',
      'The file lists its servers under "servers", as VS Code writes them; Kestrune reads servers listed under "mcpServers". Nothing was imported.',
      '该文件按 VS Code 的写法把服务器列在 "servers" 下；Kestrune 读取的是 "mcpServers" 下列出的服务器。未导入任何服务器。',
    ],
    [
      "server 'files' is missing a command",
      'The server "files" has no command to run. Nothing was imported.',
      '服务器 "files" 没有要运行的命令。未导入任何服务器。',
    ],
    ["could not save server 'files'", 'The server "files" could not be saved; another server may already have that name.', '无法保存服务器 "files"，可能已有同名的服务器。'],
  ])('%s', (native, en, zh) => {
    expect(inBoth(native)).toEqual([en, zh]);
  });
});

describe('model lists', () => {
  it('an answer too large to be a model list', () => {
    expect(
      inBoth(
        'remote model list failed: http://127.0.0.1:9/v1/models: the answer is larger than 16 MiB, more than any service\'s model list, so it was not read',
      ),
    ).toEqual([
      'The service\u2019s answer at http://127.0.0.1:9/v1/models is larger than 16 MiB, more than any model list, so it was not read.',
      '服务在 http://127.0.0.1:9/v1/models 的回复超过 16 MiB，比任何模型列表都大，因此没有读取。',
    ]);
  });
});
