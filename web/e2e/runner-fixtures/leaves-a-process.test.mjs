// A file whose tests pass but leave programs running: one started the way the browser tests start
// an app (in a session of its own), one started with an environment of its own, in a session of
// its own too. Their ids go to the state folder for the self-test.
import { spawn } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { test } from 'node:test';
import { statePath } from './state.mjs';

test('starts programs and forgets them', () => {
  const forgotten = spawn('sleep', ['303'], { detached: true, stdio: 'ignore' });
  forgotten.unref();
  const ownEnvironment = spawn('sleep', ['304'], { detached: true, stdio: 'ignore', env: { PATH: process.env.PATH } });
  ownEnvironment.unref();
  writeFileSync(statePath('leaves.pid'), `${forgotten.pid}\n${ownEnvironment.pid}`);
});
