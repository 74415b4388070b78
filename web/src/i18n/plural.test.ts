// Counts read by each language's own plural rules, in the built-in and the chunk languages.
import { describe, expect, it } from 'vitest';
import { loadChunk, translate } from './index';

describe('counted texts', () => {
  it.each([
    ['en-US', 1, '1 result'],
    ['en-US', 0, '0 results'],
    ['en-US', 2, '2 results'],
    ['en-US', 1.5, '1.5 results'],
    ['zh-CN', 1, '1 个结果'],
    ['de', 1, '1 Ergebnis'],
    ['de', 0, '0 Ergebnisse'],
    // French counts zero as singular.
    ['fr', 0, '0 résultat'],
    ['fr', 1, '1 résultat'],
    ['fr', 2, '2 résultats'],
    ['ja', 1, '1 件の結果'],
    ['pt', 1, '1 resultado'],
  ] as const)('%s with %s', async (code, count, expected) => {
    await loadChunk(code);
    expect(translate('resultCount', { count }, code)).toBe(expected);
  });

  it('a count given as text counts too, and a text without a singular form keeps its one form', () => {
    expect(translate('filesChangedCount', { count: '1' }, 'en-US')).toBe('1 file changed');
    expect(translate('truncatedItems', { count: 1 }, 'en-US')).toBe('1 truncated');
  });

  it('Spanish reads its own singular; a missing key reads as itself', async () => {
    await loadChunk('es');
    expect(translate('toolCount', { count: 1 }, 'es')).toBe('1 herramienta');
    expect(translate('no-such-key', { count: 1 }, 'es')).toBe('no-such-key');
  });
});
