// Runs every e2e/*.test.mjs with node:test (Playwright in Debian's chromium against the real
// binary) and writes {"passed": N, "failed": M} to the path after --json.
//
// A file with failed tests is run once more on its own (at most three files): on a loaded
// two-core machine a browser test now and then misses a deadline it meets alone. Every failure of
// the first run is summed up either way, with whether it passed the second time; a failure that
// comes back counts. The full reports come first, then a short summary of the failures (CI shows
// only the log's last lines).
import { spawnSync } from 'node:child_process';
import { readdirSync, writeFileSync } from 'node:fs';
import { availableParallelism } from 'node:os';
import { basename, dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { failuresOf, summaryLines } from './report.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const jsonAt = process.argv.indexOf('--json');
const jsonPath = jsonAt >= 0 ? process.argv[jsonAt + 1] : null;
const files = readdirSync(here)
  .filter((f) => f.endsWith('.test.mjs'))
  .sort()
  .map((f) => join(here, f));
const MAX_RERUN_FILES = 3;
// Files run side by side: most of a browser test's time is spent waiting (for the app to start,
// for the page to settle, for a deadline), so even two cores keep two files busy. Node's default
// (one fewer than the cores) runs them one after the other there.
const CONCURRENCY = Number(process.env.KESTRUNE_E2E_CONCURRENCY) || Math.max(2, availableParallelism() - 1);

function runFiles(list) {
  const result = spawnSync(process.execPath, ['--test', `--test-concurrency=${CONCURRENCY}`, '--test-reporter=tap', ...list], {
    encoding: 'utf8',
    stdio: ['ignore', 'pipe', 'inherit'],
    timeout: 20 * 60 * 1000,
  });
  const tap = result.stdout ?? '';
  // Top-level summary lines of the TAP report.
  const count = (name) => {
    const m = new RegExp(`^# ${name} (\\d+)$`, 'm').exec(tap);
    return m ? Number(m[1]) : 0;
  };
  const passed = count('pass');
  let failed = count('fail') + count('cancelled');
  if (result.status !== 0 && failed === 0) failed = 1;
  // Each failed test, and the files they are in.
  const failures = failuresOf(tap);
  const failedFiles = new Set(failures.map((f) => f.file).filter((f) => f?.endsWith('.test.mjs')));
  // A failure the report does not place in a file cannot be run again.
  const placed = failedFiles.size > 0 || failed === 0;
  return { tap, passed, failed, failures, failedFiles: [...failedFiles], placed };
}

const first = runFiles(files);
process.stdout.write(first.tap);
let { passed, failed } = first;
if (files.length === 0) failed = 1;

const names = (list) => list.map((f) => basename(f)).join(', ');
const summary = [];
if (first.failures.length || first.failed) {
  summary.push(`== e2e summary: the first run failed ${first.failed} of ${first.passed + first.failed} tests`, ...summaryLines(first.failures));
}
if (failed > 0 && first.placed && first.failedFiles.length <= MAX_RERUN_FILES) {
  const again = runFiles(first.failedFiles);
  process.stdout.write(`\n== second run of ${names(first.failedFiles)}\n${again.tap}`);
  if (again.failed === 0) {
    summary.push(`== the second run of ${names(first.failedFiles)} passed: the failures above do not count`);
    passed += failed;
    failed = 0;
  } else {
    summary.push(`== failed again on the second run of ${names(first.failedFiles)}`, ...summaryLines(again.failures));
    passed += Math.max(0, failed - again.failed);
    failed = again.failed;
  }
} else if (failed > 0) {
  summary.push(`== not run again (${first.placed ? `${first.failedFiles.length} files failed` : 'a failure outside any test file'})`);
}
if (summary.length) console.log(`\n${summary.join('\n')}`);
if (jsonPath) writeFileSync(jsonPath, JSON.stringify({ passed, failed }));
console.log(`e2e: ${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
