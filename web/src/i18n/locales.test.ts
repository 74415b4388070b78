// Key sets of the chunk languages: every locale file against its English counterpart.
import { describe, expect, it } from 'vitest';
import { enUS, frameEnUS, zhCN, type Dictionary } from './dictionaries';
import { hasOwnWords } from './keptNames';

const screens = import.meta.glob<{ enUS?: Dictionary }>('./screens/*.ts', { eager: true });
const localeFiles = import.meta.glob<{ default: Dictionary }>('./locales/*/*.ts', { eager: true });

/** English texts per file name: base.ts mirrors the frame's texts, <name>.ts the screen of that name. */
const english = new Map<string, Dictionary>([['base', frameEnUS]]);
for (const [path, module] of Object.entries(screens)) english.set(path.replace(/^.*\/(\w+)\.ts$/, '$1'), module.enUS ?? {});

/** Texts per language and file name, as found under locales/<code>/. */
const locales = new Map<string, Map<string, Dictionary>>();
for (const [path, module] of Object.entries(localeFiles)) {
  const [, code, name] = /^\.\/locales\/([^/]+)\/([^/]+)\.ts$/.exec(path)!;
  if (!locales.has(code)) locales.set(code, new Map());
  locales.get(code)!.set(name, module.default);
}

const FULL = ['zh-TW', 'ja', 'ko', 'de', 'fr', 'es', 'it', 'pt'] as const;

// Keys whose text may read as in English in that language (loanwords and names the language keeps).
// Texts made only of product names, key names and placeholders need no entry.
const SAME_AS_ENGLISH: Record<string, string[]> = {
  'zh-TW': [],
  // (one line per language, kept apart so that parallel edits merge)
  ja: [],
  //
  ko: [],
  //
  de: ['skills', 'system', 'skillsTokens', 'editor', 'browser', 'terminal', 'agent', 'agentCategory', 'capabilityText', 'details', 'repository', 'code', 'roleOrchestrator', 'version', 'branches', 'artifactKindAudio', 'artifactKindVideo', 'approvalServer'],
  //
  fr: ['messagesTokens', 'sideChat', 'terminal', 'agent', 'sessionCategory', 'agentCategory', 'mentions', 'compatible', 'architecture', 'configuration', 'argumentsLabel', 'settingsSectionAgents', 'version', 'localLabel', 'projectSessionCount', 'projectSessionCount_one', 'total', 'usageSessions', 'usageMessages', 'artifactKindImage', 'artifactKindAudio', 'artifactKindDocument'],
  //
  es: ['terminal', 'settingsSectionGeneral', 'total', 'artifactKindAudio', 'sizeBytes', 'sizeBytes_one'],
  //
  it: ['file', 'fileCount_one', 'password', 'databaseOverview', 'artifactKindAudio', 'artifactKindVideo', 'approvalServer', 'sizeBytes_one'],
  //
  pt: ['editor', 'terminal', 'toolBriefItems_one', 'localLabel', 'branches', 'total', 'sizeBytes', 'sizeBytes_one'],
  //
  'zh-CN': [],
};

const placeholders = (text: string) => [...new Set(text.match(/\{\{\w+\}\}/g) ?? [])].sort();
const sameAsEnglish = (code: string, texts: Dictionary) =>
  Object.keys(texts).filter((key) => texts[key] === enUS[key] && hasOwnWords(texts[key]) && !SAME_AS_ENGLISH[code].includes(key));

// Characters of simplified Chinese that Taiwan's traditional script writes otherwise.
const SIMPLIFIED_ONLY = [
  ...'这们为设删选务据库开关载与丢严个义产仅从仓优会传体侧储册写况净击则刚创别办动区单历压参发变号吗启响围图场声处备复头夹实审宽对导将尝帮应弃强归当录径态总户执择换数断无时显暂机权条来构标栏树样档检欢没浅测浏点状独环现盘码确称筛级线细终经结绕络绝统继绪续缓编缩网节荐获补装观规视览觉计认记许访证识诊词试话询该详语请读调败账贴资赖车轮辑输边达过运还进远连适邮钟钥钮销锁错键闭问间阅队际险随隐页顶项须预频题额风验',
];

// American spellings (and the -ize forms) that British English writes otherwise.
const AMERICAN =
  /\b(colors?|colored|behaviors?|favorites?|honors?|labors?|neighbors?|grays?|centers?|centered|catalogs?|licenses?|canceled|canceling|labeled|labeling|modeling|modeled|traveled|traveling|fulfill|defense|analyze[sd]?|\w+(?<![sz]|pr|se)iz(e|es|ed|ing|ation|ations))\b/i;

describe('chunk languages', () => {
  for (const code of FULL) {
    const files = locales.get(code) ?? new Map<string, Dictionary>();
    describe(code, () => {
      it('has a counterpart for every file', () => {
        expect([...files.keys()].filter((name) => !english.has(name))).toEqual([]);
      });
      it.each([...english.keys()].sort())('%s.ts holds the English keys, each with its own text and placeholders', (name) => {
        const en = english.get(name)!;
        const texts = files.get(name) ?? {};
        // Every kind of fault at once, by key, so that one run shows all that a file still needs.
        expect({
          missing: Object.keys(en).filter((k) => !(k in texts)),
          extra: Object.keys(texts).filter((k) => !(k in en)),
          empty: Object.keys(texts).filter((k) => !texts[k].trim()),
          placeholders: Object.keys(texts).filter((k) => k in en && placeholders(texts[k]).join() !== placeholders(en[k]).join()),
          sameAsEnglish: sameAsEnglish(code, texts),
          simplified: code === 'zh-TW' ? Object.keys(texts).filter((k) => SIMPLIFIED_ONLY.some((c) => texts[k].includes(c))) : [],
        }).toEqual({ missing: [], extra: [], empty: [], placeholders: [], sameAsEnglish: [], simplified: [] });
      });
    });
  }

  it('en-GB holds British spellings of English texts that have American ones', () => {
    const files = locales.get('en-GB') ?? new Map<string, Dictionary>();
    expect([...files.keys()].filter((name) => !english.has(name))).toEqual([]);
    const british: Dictionary = Object.assign({}, ...files.values());
    for (const [name, texts] of files) {
      const en = english.get(name) ?? {};
      expect({ file: name, unknown: Object.keys(texts).filter((k) => !(k in en)) }).toEqual({ file: name, unknown: [] });
    }
    expect(Object.keys(british).filter((k) => british[k] === enUS[k])).toEqual([]);
    expect(Object.keys(british).filter((k) => AMERICAN.test(british[k]))).toEqual([]);
    expect(Object.keys(british).filter((k) => placeholders(british[k]).join() !== placeholders(enUS[k] ?? '').join())).toEqual([]);
    expect(Object.keys(enUS).filter((k) => AMERICAN.test(enUS[k]) && !(k in british))).toEqual([]);
  });

  it('the built-in zh-CN has a Chinese text of its own for every key', () => {
    expect(sameAsEnglish('zh-CN', zhCN)).toEqual([]);
  });

  it('every language module exists and folds its folder into one dictionary', async () => {
    const modules = import.meta.glob<{ default: Dictionary }>('./locales/*.ts');
    for (const code of [...FULL, 'en-GB']) {
      const module = await modules[`./locales/${code}.ts`]();
      expect(module.default).toEqual(Object.assign({}, ...(locales.get(code)?.values() ?? [])));
    }
  });
});
