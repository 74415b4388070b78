// The browser tests' runner (e2e/run.mjs) run for real over the files in e2e/runner-fixtures: one
// that passes, one that hangs past its limit after starting helpers the way the browser tests
// start apps, one whose process dies in a test, one that fails and then passes on its second run.
// Each must be reported as it happened, with the counts of tests, and nothing the hanging file
// started may outlive the run.
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterAll, expect, it } from 'vitest';

const web = join(dirname(fileURLToPath(import.meta.url)), '..');
const state = mkdtempSync(join(tmpdir(), 'kestrune-runner-selftest-'));
afterAll(() => rmSync(state, { recursive: true, force: true }));

// Gone, or dead and waiting for its parent to collect it.
function ended(pid: number): boolean {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return ['Z', 'X'].includes(stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3));
  } catch {
    return true;
  }
}

it('reports a cut, a crash and a second run as they happened, and leaves nothing running', () => {
  const json = join(state, 'report.json');
  const run = spawnSync(process.execPath, ['e2e/run.mjs', '--dir', 'e2e/runner-fixtures', '--json', json], {
    cwd: web,
    encoding: 'utf8',
    env: { ...process.env, KESTRUNE_E2E_FIXTURE_STATE: state, KESTRUNE_E2E_FILE_LIMIT: '8', KESTRUNE_E2E_CONCURRENCY: '4' },
    timeout: 60000,
  });
  const log = `${run.stdout}\n${run.stderr}`;
  expect(run.status, log).toBe(1);
  const report = JSON.parse(readFileSync(json, 'utf8'));
  expect(report, log).toEqual({
    // passes: 4; hangs: the test before the hang; crashes: the test before the crash; flaky: both,
    // on its second run.
    passed: 8,
    failed: 2,
    not_run: 2,
    skipped: 0,
    failures: [
      'crashes.test.mjs:7  crashes — the process died by SIGSEGV while it ran',
      'hangs.test.mjs:11  starts helpers and hangs — cut after 8 s (the limit of one file)',
    ],
    never_ran: ['crashes.test.mjs:13  after the crash', 'hangs.test.mjs:20  after the hang'],
    not_started: [],
    second_runs: [{ file: 'flaky.test.mjs', passed: true }],
    left_running: [{ file: 'hangs.test.mjs', processes: ['sleep 300'] }],
  });
  const summary = run.stdout.slice(run.stdout.indexOf('== e2e summary'));
  for (const line of [
    '✗ crashes.test.mjs: its process died by SIGSEGV\n    in flight: crashes\n    never ran: after the crash',
    '~ flaky.test.mjs failed 1 test on the first run and passed on its second run: the first failures do not count',
    '  ✗ flaky.test.mjs:9  fails the first time\n      the first run of this test fails',
    '✗ hangs.test.mjs: cut after 8 s (the limit of one file)\n    in flight: starts helpers and hangs\n    never ran: after the hang',
    'e2e: 8 passed, 2 failed, 2 never ran',
  ]) {
    expect(summary, log).toContain(line);
  }
  // Only the crash and the cut are not run again.
  expect(run.stdout.match(/^== second run of [^:]+/gm)).toEqual(['== second run of flaky.test.mjs']);

  // The helpers the hanging file started: in a session of its own, in the file's group, and one
  // whose parent had exited.
  const pids = readFileSync(join(state, 'hangs.pids'), 'utf8').trim().split('\n').map(Number);
  expect(pids).toHaveLength(3);
  for (const pid of pids) expect(ended(pid), `process ${pid} outlived the run`).toBe(true);
}, 90000);
