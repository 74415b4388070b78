// The routed model's label of a turn: names from the catalogue, a shared name shown once.
import { describe, expect, it } from 'vitest';
import { routedModelLabel, type CatalogueNames } from './timeline';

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
  ])('%o reads %s', (model, label) => {
    expect(routedModelLabel(model, names)).toBe(label);
  });
});
