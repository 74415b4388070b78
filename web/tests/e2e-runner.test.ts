// The browser tests' runner (e2e/run.mjs) run for real over the files in e2e/runner-fixtures: one
// that passes, one that hangs past its limit after starting helpers the way the browser tests
// start apps, one whose process dies in a test, one that fails and then passes on its second run,
// one that leaves programs running (one started with an environment of its own). Each must be
// reported as it happened, with the counts of tests, and nothing the files started may outlive the
// run. Then, with the real binary, the files of e2e/runner-fixtures/app, in which the app under
// test dies by a signal: on the first run only, and under an excuse for an unclean exit.
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterAll, expect, it } from 'vitest';
// @ts-expect-error plain ES module without types
import { kestruneBinary } from '../e2e/app-process.mjs';

const web = join(dirname(fileURLToPath(import.meta.url)), '..');
const state = mkdtempSync(join(tmpdir(), 'kestrune-runner-selftest-'));
afterAll(() => rmSync(state, { recursive: true, force: true }));

function runOver(dir: string, json: string) {
  return spawnSync(process.execPath, ['e2e/run.mjs', '--dir', dir, '--json', json], {
    cwd: web,
    encoding: 'utf8',
    env: { ...process.env, KESTRUNE_E2E_FIXTURE_STATE: state, KESTRUNE_E2E_FILE_LIMIT: '8', KESTRUNE_E2E_CONCURRENCY: '4' },
    timeout: 60000,
  });
}

// Gone, or dead and waiting for its parent to collect it.
function ended(pid: number): boolean {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return ['Z', 'X'].includes(stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3));
  } catch {
    return true;
  }
}

it('reports a cut, a crash, a second run and programs left running (one with an environment of its own) as they happened, and leaves nothing running', () => {
  const json = join(state, 'report.json');
  const run = runOver('e2e/runner-fixtures', json);
  const log = `${run.stdout}\n${run.stderr}`;
  expect(run.status, log).toBe(1);
  const report = JSON.parse(readFileSync(json, 'utf8'));
  expect(report, log).toEqual({
    // passes: 4; hangs: the test before the hang; crashes: the test before the crash; flaky: both,
    // on its second run; leaves-a-process: its one test, which passed.
    passed: 9,
    // The crash, the cut and the two programs left running.
    failed: 4,
    not_run: 2,
    skipped: 0,
    failures: [
      'crashes.test.mjs:7  crashes — the process died by SIGSEGV while it ran',
      'hangs.test.mjs:11  starts helpers and hangs — cut after 8 s (the limit of one file)',
      'leaves-a-process.test.mjs: left running: sleep 303',
      'leaves-a-process.test.mjs: left running: sleep 304',
    ],
    never_ran: ['crashes.test.mjs:13  after the crash', 'hangs.test.mjs:20  after the hang'],
    not_started: [],
    second_runs: [{ file: 'flaky.test.mjs', passed: true }],
    left_running: [
      { file: 'hangs.test.mjs', processes: ['sleep 300'] },
      { file: 'leaves-a-process.test.mjs', processes: ['sleep 303', 'sleep 304'] },
    ],
  });
  const summary = run.stdout.slice(run.stdout.indexOf('== e2e summary'));
  for (const line of [
    '✗ crashes.test.mjs: its process died by SIGSEGV\n    in flight: crashes\n    never ran: after the crash',
    '~ flaky.test.mjs failed 1 test on the first run and passed on its second run: the first failures do not count',
    '  ✗ flaky.test.mjs:9  fails the first time\n      the first run of this test fails',
    '✗ hangs.test.mjs: cut after 8 s (the limit of one file)\n    in flight: starts helpers and hangs\n    never ran: after the hang',
    '✗ leaves-a-process.test.mjs left 2 processes running (the runner ended them):\n    sleep 303\n    sleep 304',
    'e2e: 9 passed, 4 failed, 2 never ran',
  ]) {
    expect(summary, log).toContain(line);
  }
  // Only the crash and the cut are not run again.
  expect(run.stdout.match(/^== second run of [^:]+/gm)).toEqual(['== second run of flaky.test.mjs']);

  // The helpers the hanging file started: in a session of its own, in the file's group, and one
  // whose parent had exited; and the program the passing file forgot.
  const pids = readFileSync(join(state, 'hangs.pids'), 'utf8').trim().split('\n').map(Number);
  expect(pids).toHaveLength(3);
  pids.push(...readFileSync(join(state, 'leaves.pid'), 'utf8').trim().split('\n').map(Number));
  for (const pid of pids) expect(ended(pid), `process ${pid} outlived the run`).toBe(true);
}, 90000);

it.skipIf(!kestruneBinary())('fails a file in which the app under test died by a signal, names the test in flight and never runs it again', () => {
  const json = join(state, 'app-report.json');
  const run = runOver('e2e/runner-fixtures/app', json);
  const log = `${run.stdout}\n${run.stderr}`;
  expect(run.status, log).toBe(1);
  const report = JSON.parse(readFileSync(json, 'utf8'));
  // Every test passed by itself: the crashes are what fails, in the tests that were running then.
  expect(report, log).toEqual({
    passed: 3,
    failed: 2,
    not_run: 0,
    skipped: 0,
    failures: [
      'app-crash-excused.test.mjs:16  the app aborts — kestrune died by SIGABRT while it ran',
      'app-crashes-once.test.mjs:19  the app crashes the first time — kestrune died by SIGSEGV while it ran',
    ],
    never_ran: [],
    not_started: [],
    second_runs: [],
    left_running: [],
  });
  const summary = run.stdout.slice(run.stdout.indexOf('== e2e summary'));
  for (const line of [
    '✗ app-crash-excused.test.mjs: kestrune died by SIGABRT\n    in flight: the app aborts',
    '✗ app-crashes-once.test.mjs: kestrune died by SIGSEGV\n    in flight: the app crashes the first time',
    'e2e: 3 passed, 2 failed',
  ]) {
    expect(summary, log).toContain(line);
  }
  // The file whose second run would pass is not run again.
  expect(run.stdout, log).not.toContain('== second run of');
  // Each file's own stop() failed too, the excuse notwithstanding.
  expect(run.stdout, log).toContain("failureType: 'hookFailed'\n  error: |-\n    kestrune died by SIGABRT:");
  expect(run.stdout, log).toContain("failureType: 'hookFailed'\n  error: |-\n    kestrune died by SIGSEGV:");
}, 90000);
