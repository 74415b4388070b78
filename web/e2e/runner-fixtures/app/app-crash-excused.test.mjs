// A file that excuses an unclean exit of the app under test (closeAll with cleanExit false), in
// which the app dies by SIGABRT: the excuse covers an exit code, never a death by a signal.
import { after, before, test } from 'node:test';
import { AppProcess } from '../../app-process.mjs';
import { closeAll } from '../../support.mjs';
import '../state.mjs';

let app;

before(async () => {
  app = await AppProcess.start();
});

after(() => closeAll({ app, cleanExit: false }));

test('the app aborts', async () => {
  process.kill(app.child.pid, 'SIGABRT');
  await app.exited;
});

test('after the abort', () => {});
