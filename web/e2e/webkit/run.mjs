// Runs the WebKitGTK suite (every e2e/webkit/*.test.mjs, or the files named) with node:test in a
// process group of its own, and writes {"passed", "failed", "failures"} to the path after --json.
//
// Everything the suite starts (Xvfb, WebKitWebDriver, MiniBrowser and its WebKit processes, the
// app, the fake provider) stays in that group and ends with the run: the group is ended when the
// run is done, at its time limit, and when this runner is stopped by a signal; a watchdog ends it
// when the runner itself is killed outright (it reads a pipe from the runner, which only the
// runner's end closes without a word). A run that was cut, killed or crashed, that ran no test or
// that left a process behind counts as failed, with the reason named among the failures.
import { spawn } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { availableParallelism, tmpdir } from 'node:os';
import { basename, dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { failuresOf, summaryLines } from '../report.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
const jsonAt = args.indexOf('--json');
const jsonPath = jsonAt >= 0 ? args[jsonAt + 1] : null;
const named = args.filter((a, i) => a !== '--json' && !(jsonAt >= 0 && i === jsonAt + 1));
const files = named.length
  ? named.map((f) => resolve(f))
  : readdirSync(here)
      .filter((f) => f.endsWith('.test.mjs'))
      .sort()
      .map((f) => join(here, f));

// Two files side by side keep two cores busy (a file spends most of its time waiting on the
// browser); more would only make each one slower.
const CONCURRENCY = Number(process.env.KESTRUNE_WEBKIT_CONCURRENCY) || Math.min(2, availableParallelism());
const LIMIT_MS = (Number(process.env.KESTRUNE_WEBKIT_TIMEOUT_S) || 600) * 1000;
const GRACE_MS = 5000;

const started = Date.now();
const extraFailures = [];
let finished = false;

// The suite's temporary folders (data roots, the browser's files) go in one folder of the run's
// own, removed at its end: a file killed in the middle leaves nothing in the system's.
const scratch = mkdtempSync(join(tmpdir(), 'kestrune-webkit-run-'));
const suite = spawn(process.execPath, ['--test', `--test-concurrency=${CONCURRENCY}`, '--test-reporter=tap', ...files], {
  detached: true,
  stdio: ['ignore', 'pipe', 'inherit'],
  env: { ...process.env, TMPDIR: scratch },
});
const group = suite.pid;

// The watchdog: in a group of its own, so the ending of the suite's group does not end it first.
const watchdog = spawn(
  'sh',
  [
    '-c',
    `read line; [ "$line" = done ] && exit 0; kill -TERM -${group} 2>/dev/null; sleep ${GRACE_MS / 1000}; kill -KILL -${group} 2>/dev/null; rm -rf "$0"; exit 0`,
    scratch,
  ],
  { detached: true, stdio: ['pipe', 'ignore', 'ignore'] },
);
watchdog.unref();

let tap = '';
suite.stdout.on('data', (d) => {
  tap += d.toString();
  process.stdout.write(d);
});

/** The processes left in the suite's group, as "pid name". */
function groupMembers() {
  const members = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      // The name is in parentheses and may hold spaces; the fields after it are plain.
      const close = stat.lastIndexOf(')');
      const name = stat.slice(stat.indexOf('(') + 1, close);
      const fields = stat.slice(close + 2).split(' ');
      if (Number(fields[2]) === group && fields[0] !== 'Z') members.push(`${entry} ${name}`);
    } catch {
      // gone meanwhile
    }
  }
  return members;
}

function signalGroup(signal) {
  try {
    process.kill(-group, signal);
  } catch {
    // nobody left in it
  }
}

/** Ends the whole group: SIGTERM, then SIGKILL for whatever is still there after the grace time. */
async function endGroup() {
  signalGroup('SIGTERM');
  const until = Date.now() + GRACE_MS;
  while (groupMembers().length && Date.now() < until) await new Promise((r) => setTimeout(r, 100));
  if (groupMembers().length) signalGroup('SIGKILL');
}

const suiteExit = new Promise((r) => suite.once('exit', (code, signal) => r({ code, signal })));

for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
  process.on(signal, async () => {
    if (finished) return;
    extraFailures.push(`the run was stopped by ${signal} after ${Math.round((Date.now() - started) / 1000)} s`);
    await endGroup();
    await report(await suiteExit);
    process.exit(1);
  });
}

const timer = setTimeout(async () => {
  extraFailures.push(`the run was cut at its time limit of ${LIMIT_MS / 1000} s`);
  await endGroup();
}, LIMIT_MS);

const exit = await suiteExit;
clearTimeout(timer);
// What the files started ends with them; anything still there a moment later was left behind.
const settleUntil = Date.now() + 3000;
while (groupMembers().length && Date.now() < settleUntil) await new Promise((r) => setTimeout(r, 100));
const left = groupMembers();
if (left.length) {
  extraFailures.push(`left running after the run: ${left.join(', ')}`);
  await endGroup();
}
await report(exit);
process.exit(process.exitCode);

async function report({ code, signal }) {
  if (finished) return;
  finished = true;
  watchdog.stdin.end('done\n');
  rmSync(scratch, { recursive: true, force: true });
  const count = (name) => {
    const m = new RegExp(`^# ${name} (\\d+)$`, 'm').exec(tap);
    return m ? Number(m[1]) : 0;
  };
  const passed = count('pass');
  let failed = count('fail') + count('cancelled');
  const failures = failuresOf(tap);
  if (code !== 0 && failed === 0 && !extraFailures.length) extraFailures.push(`the test runner ended with ${signal ?? `exit code ${code}`} outside any test`);
  if (passed + failed === 0 && !extraFailures.length) extraFailures.push('no test ran');
  failed += extraFailures.length;
  const lines = [...failures.map((f) => `${f.at ?? basename(f.file ?? '?')} ${f.name}: ${(f.error[0] ?? '').slice(0, 200)}`), ...extraFailures];
  console.log('');
  if (failures.length || extraFailures.length) {
    console.log(`== webkit summary: ${failed} of ${passed + failed} failed`);
    for (const line of summaryLines(failures)) console.log(line);
    for (const line of extraFailures) console.log(`✗ ${line}`);
  }
  if (jsonPath) writeFileSync(jsonPath, JSON.stringify({ passed, failed, failures: lines, seconds: Math.round((Date.now() - started) / 1000) }));
  console.log(`webkit: ${passed} passed, ${failed} failed in ${Math.round((Date.now() - started) / 1000)} s`);
  process.exitCode = failed === 0 ? 0 : 1;
}
