// The failed tests of a node:test TAP report, and the short summary of them that closes the e2e
// log: one entry per failed test with its file and line, its name, the first lines of its error
// and where in the test files it failed. CI shows only the log's last lines, so the summary stays
// short; the full report is printed before it.

const ANSI = /\x1b\[[0-9;]*m/g;
const ERROR_LINES = 3;
const LINE_WIDTH = 160;

const indentOf = (line) => line.length - line.trimStart().length;
const cut = (text) => (text.length > LINE_WIDTH ? `${text.slice(0, LINE_WIDTH - 1)}…` : text);
const baseName = (path) => path.slice(path.lastIndexOf('/') + 1);

/**
 * The YAML value of `key` in a failure's detail lines: a block (`|-`) as its lines, a quoted or
 * plain scalar as one text. Null when the key is missing.
 */
function field(detail, key) {
  const at = detail.findIndex((l) => l.trimStart().startsWith(`${key}:`));
  if (at < 0) return null;
  const own = indentOf(detail[at]);
  const rest = detail[at].trimStart().slice(key.length + 1).trim();
  if (rest === '|-' || rest === '|' || rest === '>-' || rest === '') {
    const lines = [];
    for (let i = at + 1; i < detail.length && (detail[i].trim() === '' || indentOf(detail[i]) > own); i++) lines.push(detail[i].trim());
    return lines;
  }
  let text = rest;
  const quote = text[0];
  if (quote === "'" || quote === '"') {
    // A quoted scalar may go on over more lines, up to its closing quote.
    for (let i = at + 1; !(text.length > 1 && text.endsWith(quote)) && i < detail.length; i++) text += ` ${detail[i].trim()}`;
    text = text.slice(1, text.endsWith(quote) && text.length > 1 ? -1 : undefined);
    if (quote === "'") text = text.replaceAll("''", "'");
  }
  return [text];
}

/** The frames of a stack in the browser tests' own files, as "file:line". */
function testFrames(stack) {
  const frames = [];
  for (const line of stack ?? []) {
    const m = /(?:file:\/\/)?(\/[^\s()]*\/e2e\/[^\s():]+\.mjs):(\d+):\d+/.exec(line);
    if (m) frames.push(`${baseName(m[1])}:${m[2]}`);
  }
  return frames;
}

/**
 * Every failed test of a TAP report, in report order: {name, file (its path), at ("file:line" of
 * the test), error (its first lines), frames ("file:line" of the stack in the test files)}.
 */
export function failuresOf(tap) {
  const lines = tap.replace(ANSI, '').split('\n');
  const failures = [];
  for (let i = 0; i < lines.length; i++) {
    const head = /^(\s*)not ok \d+ - (.*)$/.exec(lines[i]);
    if (!head) continue;
    const detail = [];
    const own = head[1].length;
    let j = i + 1;
    if (j < lines.length && lines[j].trim() === '---') {
      for (j++; j < lines.length && !(lines[j].trim() === '...' && indentOf(lines[j]) <= own + 2); j++) detail.push(lines[j]);
    }
    const location = field(detail, 'location')?.[0] ?? '';
    const place = /^(.*\.mjs):(\d+)/.exec(location);
    const error = (field(detail, 'error') ?? []).map((l) => l.trim()).filter(Boolean);
    failures.push({
      name: head[2].trim(),
      file: place ? place[1] : null,
      at: place ? `${baseName(place[1])}:${place[2]}` : null,
      error,
      frames: testFrames(field(detail, 'stack')),
    });
  }
  return failures;
}

/**
 * The lines of an error worth a summary: its first line, and of a Playwright call log the action
 * waited for and the last thing it saw (what intercepted a click, what it waited on at the end).
 */
function errorGist(error) {
  const log = error.indexOf('Call log:');
  if (log < 0) return error.slice(0, ERROR_LINES);
  const steps = error.slice(log + 1).map((l) => l.replace(/^-\s*/, ''));
  const seen = steps.filter((l) => !/^(retrying |waiting \d+ms|\d+ × |attempting |scrolling |done scrolling|element is visible)/.test(l));
  const last = seen.at(-1);
  return [...error.slice(0, Math.min(log, ERROR_LINES - 1)), ...new Set([steps[0], last].filter(Boolean))];
}

/** Where in the test files a failure happened: the innermost frames and the test's own line. */
function framesGist(frames) {
  const unique = [...new Set(frames)];
  const shown = unique.slice(0, 2);
  const own = unique.find((f) => f.includes('.test.mjs:'));
  if (own && !shown.includes(own)) shown.push(own);
  return shown;
}

/**
 * The short lines of `failures`, at most `limit` of them in full (five lines each at most); the
 * rest are counted. Two lists of ten stay within the 120 last lines of the log that CI shows.
 */
export function summaryLines(failures, limit = 10) {
  const out = [];
  for (const f of failures.slice(0, limit)) {
    out.push(cut(`✗ ${f.at ?? '(no file)'}  ${f.name}`));
    for (const line of errorGist(f.error)) out.push(cut(`    ${line}`));
    const frames = framesGist(f.frames);
    if (frames.length) out.push(`    at ${frames.join(' ← ')}`);
  }
  if (failures.length > limit) out.push(`  … and ${failures.length - limit} more failed tests (see the full report above)`);
  return out;
}

/**
 * What became of each test of one file's run, from the lines of test-events.mjs and how the
 * file's process ended ({code, signal, cut}): [{name, nesting, line, status}] in the order the
 * tests were known, where status is "passed", "failed", "skipped", "cut" (in flight when the file
 * was cut), "crashed" (in flight when its process died, or when the app under test died: such an
 * entry's `app` says how the app ended, from the file's "app died" events) or "not run" (known,
 * never begun). A suite or a test with subtests is left out (its subtests count), unless it failed
 * while none of them did (a hook of its own failed). A failure outside every test (the file did
 * not load, the process died or was cut between tests, or it ended with tests still to run) is one
 * more entry, named in parentheses; so is each death of the app under test between tests.
 */
export function testsOf(events, { code = 0, signal = null, cut = null } = {}) {
  const entries = [];
  const running = [];
  const deathsOutside = [];
  for (const e of events) {
    if (e.kind === 'known') {
      const parent = e.nesting > 0 ? running.findLast((r) => r.nesting === e.nesting - 1) ?? null : null;
      const entry = { name: e.name, nesting: e.nesting, line: e.line, status: 'not run', parent, children: [] };
      parent?.children.push(entry);
      entries.push(entry);
    } else if (e.kind === 'begun') {
      let entry = entries.find((x) => x.status === 'not run' && x.name === e.name && x.nesting === e.nesting);
      if (!entry) {
        entry = { name: e.name, nesting: e.nesting, line: e.line, status: 'not run', parent: null, children: [] };
        entries.push(entry);
      }
      entry.status = 'running';
      running.push(entry);
    } else if (e.kind === 'ended') {
      const at = running.findLastIndex((x) => x.name === e.name && x.nesting === e.nesting);
      const entry = at >= 0 ? running.splice(at, 1)[0] : null;
      if (!entry) continue;
      entry.status = entry.app ? 'crashed' : e.skipped ? 'skipped' : e.passed ? 'passed' : 'failed';
      entry.suite = Boolean(e.suite);
    } else if (e.kind === 'app died') {
      // Whatever the tests in flight make of it later, they were running when the app crashed.
      for (const entry of running) entry.app ??= e.why;
      if (running.length === 0) deathsOutside.push(e.why);
    }
  }
  const bad = (s) => s === 'failed' || s === 'cut' || s === 'crashed';
  const anyBad = (entry) => entry.children.some((c) => bad(c.status) || anyBad(c));
  const inFlight = cut ? 'cut' : 'crashed';
  for (const entry of entries) if (entry.status === 'running') entry.status = entry.app ? 'crashed' : inFlight;
  const tests = entries
    .filter((x) => x.children.length === 0 ? !(x.suite && x.status === 'passed') : bad(x.status) && !anyBad(x))
    .map(({ name, nesting, line, status, app }) => ({ name, nesting, line, status, ...(app ? { app } : {}) }));
  for (const why of deathsOutside) tests.push({ name: `(outside any test: ${why})`, nesting: 0, line: null, status: 'crashed', app: why });
  const caught = tests.some((t) => bad(t.status));
  if (!caught) {
    const outside = (status, name) => tests.push({ name, nesting: 0, line: null, status });
    if (cut) outside('cut', '(outside any test)');
    else if (signal) outside('crashed', `(outside any test: the process ended by ${signal})`);
    else if (code !== 0) outside('failed', `(outside any test: the process exited with code ${code})`);
    else if (tests.some((t) => t.status === 'not run')) outside('failed', '(the file ended before all its tests had run)');
  }
  return tests;
}
