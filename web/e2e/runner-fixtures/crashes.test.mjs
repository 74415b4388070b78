// A file whose process dies in its second test.
import { test } from 'node:test';
import './state.mjs';

test('before the crash', () => {});

test('crashes', async () => {
  await new Promise((r) => setTimeout(r, 20));
  process.kill(process.pid, 'SIGSEGV');
  await new Promise((r) => setTimeout(r, 5000));
});

test('after the crash', () => {});
