// A file with a test that fails on its first run and passes on the next.
import assert from 'node:assert/strict';
import { existsSync, writeFileSync } from 'node:fs';
import { test } from 'node:test';
import { statePath } from './state.mjs';

test('steady', () => {});

test('fails the first time', () => {
  const seen = statePath('flaky.seen');
  const before = existsSync(seen);
  writeFileSync(seen, 'ran');
  assert.ok(before, 'the first run of this test fails');
});
