// Runs every e2e/*.test.mjs with node:test (Playwright in Debian's chromium against the real
// binary) and writes {"passed": N, "failed": M} to the path after --json.
import { spawnSync } from 'node:child_process';
import { readdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const jsonAt = process.argv.indexOf('--json');
const jsonPath = jsonAt >= 0 ? process.argv[jsonAt + 1] : null;
const files = readdirSync(here)
  .filter((f) => f.endsWith('.test.mjs'))
  .sort()
  .map((f) => join(here, f));

const result = spawnSync(process.execPath, ['--test', '--test-reporter=tap', ...files], {
  encoding: 'utf8',
  stdio: ['ignore', 'pipe', 'inherit'],
  timeout: 15 * 60 * 1000,
});
const tap = result.stdout ?? '';
process.stdout.write(tap);

// Top-level summary lines of the TAP report.
const count = (name) => {
  const m = new RegExp(`^# ${name} (\\d+)$`, 'm').exec(tap);
  return m ? Number(m[1]) : 0;
};
let passed = count('pass');
let failed = count('fail') + count('cancelled');
if (result.status !== 0 && failed === 0) failed = 1;
if (files.length === 0) failed = 1;
// The runner's log keeps only its tail: repeat every failed test with its details last.
const failures = [];
const lines = tap.split('\n');
for (let i = 0; i < lines.length; i++) {
  if (!/^\s*not ok /.test(lines[i])) continue;
  const block = [lines[i]];
  for (let j = i + 1; j < lines.length && j < i + 40 && !/^\s*(ok|not ok) /.test(lines[j]); j++) block.push(lines[j]);
  failures.push(block.join('\n'));
}
if (failures.length) console.log(`\n== failed tests\n${failures.join('\n')}`);
if (jsonPath) writeFileSync(jsonPath, JSON.stringify({ passed, failed }));
console.log(`e2e: ${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
