// The routed model's label of a turn: names from the catalogue, a shared name shown once; long messages folded.
import { describe, expect, it } from 'vitest';
import { foldedText, routedModelLabel, type CatalogueNames } from './timeline';

const names: CatalogueNames = {
  provider: (id) => ({ p1: 'Walk model', p2: 'Loopback' })[id],
  model: (id) => ({ m1: 'Walk model', m2: 'Loop' })[id],
};

describe('routedModelLabel', () => {
  it.each([
    [{ providerId: 'p1', modelId: 'm1' }, 'Walk model'],
    [{ providerId: 'p2', modelId: 'm2' }, 'Loopback/Loop'],
    [{ providerId: 'p1', modelId: 'm2' }, 'Walk model/Loop'],
    [{ providerId: 'unknown', modelId: 'm2' }, 'unknown/Loop'],
    [{ providerId: null, modelId: 'm1' }, 'Walk model'],
    // A stored turn brings the names its call was made under: the catalogue's win, and they
    // stand in for ids the catalogue no longer has.
    [{ providerId: 'p2', modelId: 'm2', providerName: 'Old', modelKey: 'old-key' }, 'Loopback/Loop'],
    [{ providerId: 'gone', modelId: 'gone-too', providerName: 'Walk', modelKey: 'walk-model' }, 'Walk/walk-model'],
    [{ providerId: 'gone', modelId: 'gone-too', providerName: 'walk-model', modelKey: 'walk-model' }, 'walk-model'],
  ])('%o reads %s', (model, label) => {
    expect(routedModelLabel(model, names)).toBe(label);
  });
});

describe('folding long messages', () => {
  const lines = (n: number) => Array.from({ length: n }, (_, i) => `line ${i + 1}`).join('\n');
  it.each([
    ['a short message', 'hello\nthere', null],
    ['twelve lines', lines(12), null],
    ['thirteen lines', lines(13), { head: lines(12), lines: 13 }],
    ['a 5,000-line paste', lines(5000), { head: lines(12), lines: 5000 }],
    ['one huge line', 'x'.repeat(5000), { head: 'x'.repeat(1600), lines: 1 }],
  ])('%s', (_name, text, expected) => {
    expect(foldedText(text)).toEqual(expected);
  });
});
