// A file that starts helpers the way the browser tests do (a program in a session of its own, as
// an app is started; one in the file's own group; one whose parent is gone) and then hangs past
// its limit. Its helpers' ids go to the state folder for the self-test to look for afterwards.
import { spawn, spawnSync } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { test } from 'node:test';
import { statePath } from './state.mjs';

test('before the hang', () => {});

test('starts helpers and hangs', async () => {
  const own = spawn('sleep', ['300'], { detached: true, stdio: 'ignore' });
  const grouped = spawn('sleep', ['301'], { stdio: 'ignore' });
  // A shell that leaves a program behind and exits: the program is handed to init.
  const orphan = spawnSync('sh', ['-c', 'sleep 302 >/dev/null 2>&1 & echo $!'], { encoding: 'utf8' }).stdout.trim();
  writeFileSync(statePath('hangs.pids'), [own.pid, grouped.pid, orphan].join('\n'));
  await new Promise(() => setInterval(() => {}, 1000));
});

test('after the hang', () => {});
