import { describe, expect, it } from 'vitest';
import { LANGUAGES, LANGUAGE_LABELS, nextLanguage, normaliseLanguage, translate } from '../src/i18n';
import { enUS, zhCN, zhCNOwn } from '../src/i18n/dictionaries';
import { KEPT_NAMES } from '../src/i18n/keptNames';
import { isDark } from '../src/lib/theme';

describe('languages', () => {
  it.each([
    [null, 'zh-CN'],
    ['xx', 'zh-CN'],
    ['', 'zh-CN'],
    ['en-us', 'zh-CN'],
    ['en-US', 'en-US'],
    ['pt', 'pt'],
  ])('stored %s is %s', (raw, expected) => {
    expect(normaliseLanguage(raw)).toBe(expected);
  });

  it('lists eleven languages in order, wrapping from pt to zh-CN', () => {
    expect(LANGUAGES).toHaveLength(11);
    expect(nextLanguage('pt')).toBe('zh-CN');
    expect(LANGUAGE_LABELS[nextLanguage('pt')]).toBe('简体中文');
    expect(nextLanguage('zh-CN')).toBe('en-US');
  });

  it('both built-in dictionaries have the same keys', () => {
    expect(Object.keys(zhCN).sort()).toEqual(Object.keys(enUS).filter((k) => !k.endsWith('_one')).sort());
  });

  it('every English text has a Chinese one of its own (singular forms aside)', () => {
    const missing = Object.keys(enUS).filter((k) => !k.endsWith('_one') && !(k in zhCNOwn));
    expect(missing).toEqual([]);
  });

  it('Chinese texts hold no English words, English texts no Chinese', () => {
    const english = Object.entries(zhCNOwn).filter(([, v]) => /[A-Za-z]{2,}/.test(v.replace(KEPT_NAMES, '').replace(/\{\{\w+\}\}/g, '')));
    expect(english).toEqual([]);
    const chinese = Object.entries(enUS).filter(([, v]) => /[\u3400-\u9fff]/.test(v));
    expect(chinese).toEqual([]);
  });

  it.each([
    ['projectSessionCount', 1, 'en-US', '1 session'],
    ['projectSessionCount', 2, 'en-US', '2 sessions'],
    ['projectSessionCount', 0, 'en-US', '0 sessions'],
    ['projectSessionCount', 1, 'zh-CN', '1 个会话'],
    ['ageMinutes', 1, 'en-US', '1 minute ago'],
    ['ageMinutes', 5, 'zh-CN', '5 分钟前'],
  ] as const)('%s with count %d in %s reads %s', (key, count, code, text) => {
    expect(translate(key, { count }, code)).toBe(text);
  });

  it('fills placeholders and falls back along en-US, zh-CN, then the key', () => {
    expect(translate('scmStagedCount', { count: 3 }, 'en-US')).toBe('3 staged');
    expect(translate('scmStagedCount', { count: 3 }, 'zh-CN')).toBe('3 已暂存');
    expect(translate('lockout', { count: 5, seconds: 30 }, 'zh-CN')).toBe('连续失败 5 次，已锁定 30 秒');
    expect(translate('incorrectPin', {}, 'zh-CN')).toBe('PIN 不正确，剩余 {{count}} 次尝试');
    // A chunk language not loaded reads from en-US.
    expect(translate('minimize', undefined, 'ja')).toBe('Minimize');
    expect(translate('noSuchKey', undefined, 'en-US')).toBe('noSuchKey');
    expect(translate('databaseHealthy', undefined, 'zh-CN')).toBe('数据库运行正常');
  });
});

describe('theme', () => {
  it.each([
    ['dark', false, true],
    ['light', true, false],
    ['system', true, true],
    ['system', false, false],
    ['purple', true, false],
  ])('%s with system dark=%s is dark=%s', (theme, prefers, expected) => {
    expect(isDark(theme, prefers)).toBe(expected);
  });
});
