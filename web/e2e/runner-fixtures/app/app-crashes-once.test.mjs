// A file in which the app under test (the real binary) dies by SIGSEGV on the file's first run
// only, while the test itself never looks at the app: a crash that comes now and then must fail
// the run all the same, so the file is not run again.
import { existsSync, writeFileSync } from 'node:fs';
import { after, before, test } from 'node:test';
import { AppProcess } from '../../app-process.mjs';
import { statePath } from '../state.mjs';

let app;

before(async () => {
  app = await AppProcess.start();
});

after(() => app?.stop());

test('before the crash', () => {});

test('the app crashes the first time', async () => {
  const seen = statePath('app-crashes-once.seen');
  const first = !existsSync(seen);
  writeFileSync(seen, 'ran');
  if (first) {
    process.kill(app.child.pid, 'SIGSEGV');
    await app.exited;
  }
});

test('after the crash', () => {});
