// Tests that pass: two on their own and two in a group, which count as two, not three.
import assert from 'node:assert/strict';
import { describe, it, test } from 'node:test';
import './state.mjs';

test('adds', () => assert.equal(1 + 1, 2));
test('waits a moment', async () => {
  await new Promise((r) => setTimeout(r, 50));
});
describe('a group', () => {
  it('first in the group', () => {});
  it('second in the group', () => {});
});
