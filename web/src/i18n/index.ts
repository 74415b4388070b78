// Interface languages: current code, translation with fallbacks, and the chunk cache.
import { useSyncExternalStore } from 'react';
import { KEYS, readKey, writeKey } from '../lib/storage';
import { enUS, zhCN, type Dictionary } from './dictionaries';

export const LANGUAGES = ['zh-CN', 'en-US', 'zh-TW', 'en-GB', 'ja', 'ko', 'de', 'fr', 'es', 'it', 'pt'] as const;
export type Language = (typeof LANGUAGES)[number];

export const LANGUAGE_LABELS: Record<Language, string> = {
  'zh-CN': '简体中文',
  'en-US': 'English (US)',
  'zh-TW': '繁體中文',
  'en-GB': 'English (UK)',
  ja: '日本語',
  ko: '한국어',
  de: 'Deutsch',
  fr: 'Français',
  es: 'Español',
  it: 'Italiano',
  pt: 'Português',
};

const BUILT_IN: Partial<Record<Language, Dictionary>> = { 'zh-CN': zhCN, 'en-US': enUS };

// Loaders of the chunk languages: each module is imported dynamically so that it becomes a chunk
// of its own, fetched only when the language is chosen or preloaded.
export const chunkLoaders: Partial<Record<Language, () => Promise<{ default: Dictionary }>>> = {
  'zh-TW': () => import('./locales/zh-TW'),
  'en-GB': () => import('./locales/en-GB'),
  ja: () => import('./locales/ja'),
  ko: () => import('./locales/ko'),
  de: () => import('./locales/de'),
  fr: () => import('./locales/fr'),
  es: () => import('./locales/es'),
  it: () => import('./locales/it'),
  pt: () => import('./locales/pt'),
};

const cache = new Map<Language, Dictionary>();
let current: Language = 'zh-CN';
let revision = 0;
const subscribers = new Set<() => void>();

function notify(): void {
  for (const s of subscribers) s();
}

export function normaliseLanguage(code: string | null | undefined): Language {
  return (LANGUAGES as readonly string[]).includes(code ?? '') ? (code as Language) : 'zh-CN';
}

export function nextLanguage(code: Language): Language {
  return LANGUAGES[(LANGUAGES.indexOf(code) + 1) % LANGUAGES.length];
}

const pending = new Map<Language, Promise<void>>();

/** Loads a chunk language's dictionary once; a failure leaves it unloaded for a later call to retry. */
export function loadChunk(code: Language): Promise<void> {
  if (BUILT_IN[code] || cache.has(code)) return Promise.resolve();
  const loader = chunkLoaders[code];
  if (!loader) return Promise.resolve();
  let load = pending.get(code);
  if (!load) {
    load = loader()
      .then(
        (module) => {
          cache.set(code, code === 'en-GB' ? { ...enUS, ...module.default } : module.default);
          revision += 1;
          notify();
        },
        () => undefined, // stays unloaded: its texts come from the fallbacks, and a later call tries again
      )
      .finally(() => pending.delete(code));
    pending.set(code, load);
  }
  return load;
}

/** An idle moment of the page: an idle callback with a 3000 ms time-out, else an 800 ms timer. */
function idleMoment(): Promise<void> {
  return new Promise((resolve) => {
    if (typeof requestIdleCallback === 'function') requestIdleCallback(() => resolve(), { timeout: 3000 });
    else setTimeout(resolve, 800);
  });
}

let preloading: Promise<void> | null = null;

/**
 * Fetches the chunk languages not loaded yet in the background, in list order and one at a time,
 * each after an idle moment, so that a later switch is instant. Started once, after the first render.
 */
export function preloadChunks(): Promise<void> {
  preloading ??= (async () => {
    for (const code of LANGUAGES) {
      if (!chunkLoaders[code] || cache.has(code)) continue;
      await idleMoment();
      await loadChunk(code);
    }
  })();
  return preloading;
}

function setDocumentLanguage(code: Language): void {
  if (typeof document !== 'undefined') document.documentElement.lang = code;
}

/** Reads the stored language at start. */
export function initLanguage(): Language {
  current = normaliseLanguage(readKey(KEYS.locale));
  setDocumentLanguage(current);
  void loadChunk(current);
  return current;
}

export function setLanguage(code: string): void {
  current = normaliseLanguage(code);
  writeKey(KEYS.locale, current);
  setDocumentLanguage(current);
  notify();
  void loadChunk(current);
}

export function getLanguage(): Language {
  return current;
}

/** Whether a dictionary text exists for `key` in the language `code` (or its fallbacks). */
export function hasText(key: string, code: Language = current): boolean {
  const dictionary = BUILT_IN[code] ?? cache.get(code);
  return (dictionary?.[key] ?? enUS[key] ?? zhCN[key]) !== undefined;
}

const pluralRules = new Map<Language, Intl.PluralRules>();

/** The plural category of a count in a language ("one", "other", …), by the language's own rules. */
export function pluralCategory(count: number, code: Language): Intl.LDMLPluralRule {
  let rules = pluralRules.get(code);
  if (!rules) {
    rules = new Intl.PluralRules(code);
    pluralRules.set(code, rules);
  }
  return rules.select(count);
}

export function translate(key: string, values?: Record<string, string | number>, code: Language = current): string {
  const dictionary = BUILT_IN[code] ?? cache.get(code);
  // A count picks the key's form for its plural category in the language of the dictionary that
  // answers ("1 session", but "0 session" in French); the bare key is the "other" form.
  const count = values?.count === undefined || values.count === '' ? NaN : Number(values.count);
  const lookup = (d: Dictionary | undefined, language: Language) => {
    if (!d) return undefined;
    if (Number.isFinite(count)) {
      const category = pluralCategory(count, language);
      if (category !== 'other') return d[`${key}_${category}`] ?? d[key];
    }
    return d[key];
  };
  let text = lookup(dictionary, code) ?? lookup(enUS, 'en-US') ?? lookup(zhCN, 'zh-CN') ?? key;
  if (values) {
    for (const [name, value] of Object.entries(values)) text = text.split(`{{${name}}}`).join(String(value));
  }
  return text;
}

export const t = translate;

function subscribe(cb: () => void): () => void {
  subscribers.add(cb);
  return () => subscribers.delete(cb);
}

/** Language access for views: redrawn when the code or the revision changes. */
export function useLanguage() {
  const snapshot = useSyncExternalStore(subscribe, () => `${current}#${revision}`);
  void snapshot;
  return { language: current, setLanguage, t: translate, languages: LANGUAGES, labels: LANGUAGE_LABELS };
}
