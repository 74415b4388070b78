// A file whose tests pass but leave a program running, started the way the browser tests start
// an app (in a session of its own). Its id goes to the state folder for the self-test.
import { spawn } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { test } from 'node:test';
import { statePath } from './state.mjs';

test('starts a program and forgets it', () => {
  const forgotten = spawn('sleep', ['303'], { detached: true, stdio: 'ignore' });
  forgotten.unref();
  writeFileSync(statePath('leaves.pid'), String(forgotten.pid));
});
