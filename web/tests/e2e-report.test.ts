// The summary that closes the browser tests' log: each failed test of node:test's TAP report with
// its file and line, its name, the gist of its error and where in the test files it failed.
import { describe, expect, it } from 'vitest';
// @ts-expect-error plain ES module without types
import { failuresOf, summaryLines } from '../e2e/report.mjs';

interface Failure {
  name: string;
  file: string | null;
  at: string | null;
  error: string[];
  frames: string[];
}

// Cut from node:test reports of failed runs (with the colour codes Playwright puts in its logs).
const TAP = `TAP version 13
# Subtest: opens
ok 1 - opens
  ---
  duration_ms: 12.5
  ...
# Subtest: the inspector git tab: checkpoint, context menu
not ok 2 - the inspector git tab: checkpoint, context menu
  ---
  duration_ms: 30013.54887
  location: '/check/web/e2e/scm.test.mjs:256:1'
  failureType: 'testCodeFailure'
  error: |-
    locator.click: Timeout 30000ms exceeded.
    Call log:
    \x1b[2m  - waiting for getByTestId('nav-welcome')\x1b[22m
    \x1b[2m    - locator resolved to <button type="button" data-testid="nav-welcome">New Chat</button>\x1b[22m
    \x1b[2m  - attempting click action\x1b[22m
    \x1b[2m    2 × waiting for element to be visible, enabled and stable\x1b[22m
    \x1b[2m      - element is visible, enabled and stable\x1b[22m
    \x1b[2m      - <div class="ws-picker-backdrop">…</div> intercepts pointer events\x1b[22m
    \x1b[2m    - retrying click action\x1b[22m
    \x1b[2m      - waiting 500ms\x1b[22m
    
  code: 'ERR_TEST_FAILURE'
  name: 'TimeoutError'
  stack: |-
    TestContext.<anonymous> (/check/web/e2e/scm.test.mjs:257:41)
  ...
# Subtest: a plain folder inside a repository
not ok 3 - a plain folder inside a repository
  ---
  duration_ms: 16195.5
  location: '/check/web/e2e/scm.test.mjs:186:1'
  failureType: 'testCodeFailure'
  error: 'timed out waiting for the folder''s rows; calls: ${'list_directory, '.repeat(60)}register_workspace'
  code: 'ERR_ASSERTION'
  stack: |-
    until (file:///check/web/e2e/support.mjs:34:34)
    async chooseFolderInPicker (file:///check/web/e2e/support.mjs:175:3)
    async pickWorkspaceFolder (file:///check/web/e2e/support.mjs:183:3)
    async chooseFolder (file:///check/web/e2e/scm.test.mjs:93:3)
    async Test.run (node:internal/test_runner/test:797:9)
  ...
# Subtest: a group
not ok 4 - a group
  ---
  location: '/check/web/e2e/editor.test.mjs:10:1'
  ...
    # Subtest: inside the group
    not ok 1 - inside the group
      ---
      location: '/check/web/e2e/editor.test.mjs:12:3'
      error: |-
        Expected values to be strictly equal:
        + actual - expected
        + 'a'
        - 'b'
      ...
not ok 5 - /check/web/e2e/welcome.test.mjs
  ---
  failureType: 'hookFailed'
  error: 'kestrune-fake-provider not found (set KESTRUNE_FAKE_PROVIDER)'
  ...
1..5
# pass 1
# fail 4
`;

describe('the failures of a TAP report', () => {
  const failures: Failure[] = failuresOf(TAP);

  it('finds every failed test, nested ones too, with its file and line', () => {
    expect(failures.map((f) => [f.name, f.at])).toEqual([
      ['the inspector git tab: checkpoint, context menu', 'scm.test.mjs:256'],
      ['a plain folder inside a repository', 'scm.test.mjs:186'],
      ['a group', 'editor.test.mjs:10'],
      ['inside the group', 'editor.test.mjs:12'],
      ['/check/web/e2e/welcome.test.mjs', null],
    ]);
    expect(failures[0].file).toBe('/check/web/e2e/scm.test.mjs');
  });

  it('reads block and quoted errors, and the stack frames in the test files', () => {
    expect(failures[1].error).toHaveLength(1);
    expect(failures[1].error[0]).toMatch(/^timed out waiting for the folder's rows; calls: list_directory/);
    expect(failures[1].frames).toEqual(['support.mjs:34', 'support.mjs:175', 'support.mjs:183', 'scm.test.mjs:93']);
    expect(failures[3].error).toEqual(['Expected values to be strictly equal:', '+ actual - expected', "+ 'a'", "- 'b'"]);
    expect(failures[4].error).toEqual(['kestrune-fake-provider not found (set KESTRUNE_FAKE_PROVIDER)']);
  });

  it('sums each failure up in a few short lines: what the action waited for and what it last saw', () => {
    const lines: string[] = summaryLines(failures);
    expect(lines.slice(0, 5)).toEqual([
      '✗ scm.test.mjs:256  the inspector git tab: checkpoint, context menu',
      '    locator.click: Timeout 30000ms exceeded.',
      "    waiting for getByTestId('nav-welcome')",
      '    <div class="ws-picker-backdrop">…</div> intercepts pointer events',
      '    at scm.test.mjs:257',
    ]);
    // A long line is cut; the test's own line follows the innermost frames.
    expect(lines[6]).toHaveLength(160);
    expect(lines[6].endsWith('…')).toBe(true);
    expect(lines[7]).toBe('    at support.mjs:34 ← support.mjs:175 ← scm.test.mjs:93');
    expect(lines.every((l) => !l.includes('\x1b'))).toBe(true);
    expect(lines.length).toBeLessThan(25);
  });

  it('counts the failures past its limit instead of listing them', () => {
    const lines: string[] = summaryLines(failures, 2);
    expect(lines.filter((l) => l.startsWith('✗'))).toHaveLength(2);
    expect(lines.at(-1)).toBe('  … and 3 more failed tests (see the full report above)');
  });
});
