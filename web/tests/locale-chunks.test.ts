import { afterEach, describe, expect, it } from 'vitest';
import { chunkLoaders, loadChunk, preloadChunks, setLanguage, translate, type Language } from '../src/i18n';

const realLoaders = { ...chunkLoaders };
afterEach(() => Object.assign(chunkLoaders, realLoaders));

describe('chunk languages', () => {
  it('a chunk that fails leaves the English texts without a message, and the next call loads it', async () => {
    chunkLoaders.ja = () => Promise.reject(new TypeError('Failed to fetch dynamically imported module'));
    setLanguage('ja');
    await loadChunk('ja');
    expect(translate('minimize')).toBe('Minimize');
    chunkLoaders.ja = realLoaders.ja;
    await loadChunk('ja');
    expect(translate('minimize')).toBe('最小化');
    setLanguage('zh-CN');
  });

  it('British English is the US dictionary with its own spellings over it', async () => {
    await loadChunk('en-GB');
    expect(translate('minimize', undefined, 'en-GB')).toBe('Minimise');
    expect(translate('accentColor', undefined, 'en-GB')).toBe('Accent colour');
    expect(translate('cancel', undefined, 'en-GB')).toBe('Cancel');
    expect(translate('scmStagedCount', { count: 3 }, 'en-GB')).toBe('3 staged');
  });

  it('calls made while a chunk is on its way share its one import', async () => {
    let imports = 0;
    chunkLoaders.ko = () => {
      imports += 1;
      return realLoaders.ko!();
    };
    await Promise.all([loadChunk('ko'), loadChunk('ko'), loadChunk('ko')]);
    await loadChunk('ko');
    expect(imports).toBe(1);
  });

  it('preloads the languages not loaded yet in list order, one at a time, after a wait before each', async () => {
    const events: Array<[string, Language, number]> = [];
    const start = Date.now();
    for (const code of ['zh-TW', 'de', 'fr', 'es', 'it', 'pt'] as const) {
      chunkLoaders[code] = async () => {
        events.push(['start', code, Date.now() - start]);
        try {
          if (code === 'fr') throw new TypeError('Failed to fetch dynamically imported module');
          return await realLoaders[code]!();
        } finally {
          events.push(['end', code, Date.now() - start]);
        }
      };
    }
    await preloadChunks();
    // ja, en-GB and ko were loaded above; a failed French chunk does not stop the ones after it.
    expect(events.filter(([kind]) => kind === 'start').map(([, code]) => code)).toEqual(['zh-TW', 'de', 'fr', 'es', 'it', 'pt']);
    for (let i = 1; i < events.length; i += 2) {
      expect(events[i][0]).toBe('end');
      expect(events[i][1]).toBe(events[i - 1][1]);
      // Without idle callbacks (as here) the wait is an 800 ms timer, after a failure too.
      if (i + 1 < events.length) expect(events[i + 1][2] - events[i][2]).toBeGreaterThanOrEqual(790);
    }
    expect(translate('minimize', undefined, 'de')).toBe('Minimieren');
    expect(translate('minimize', undefined, 'fr')).toBe('Minimize');
    // The failed one is tried again on the next call, and once loaded never fetched again.
    let imports = 0;
    chunkLoaders.fr = () => {
      imports += 1;
      return realLoaders.fr!();
    };
    await loadChunk('fr');
    await loadChunk('fr');
    expect(imports).toBe(1);
  }, 90000); // six waits of 800 ms and six imports: slow when the machine is busy
});
