// One browser test file run in a node process of its own, leading a process group of its own, with
// a time limit. Everything the file starts ends with it: the apps, fake providers and browsers the
// tests start lead groups (or sessions) of their own, which a signal to the file's group does not
// reach, and a process whose parent was killed is handed to init. So each run puts a mark in its
// environment, which every process started under it inherits (keep-mark.mjs keeps it in one the
// file starts with an environment of its own), and when the file has ended (or is cut) every
// process of ours still carrying the mark is stopped, then killed: found by the mark, never by its
// group or session.
import { spawn } from 'node:child_process';
import { closeSync, mkdtempSync, openSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const REPORTER = join(here, 'test-events.mjs');
const KEEP_MARK = join(here, 'keep-mark.mjs');
const MARK = 'KESTRUNE_E2E_RUN_MARK';

const readText = (path) => {
  try {
    return readFileSync(path, 'utf8');
  } catch {
    return '';
  }
};

/** The ids of our live processes (zombies left out) whose environment holds `mark`. */
export function markedProcesses(mark) {
  const needle = `\0${MARK}=${mark}\0`;
  const found = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    let environ;
    try {
      environ = `\0${readFileSync(`/proc/${entry}/environ`, 'latin1')}`;
    } catch {
      continue;  // gone, or not ours
    }
    if (!environ.includes(needle)) continue;
    const stat = readText(`/proc/${entry}/stat`);
    // The state follows the command name in parentheses, which may itself hold ") ".
    const state = stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3);
    if (state && state !== 'Z' && state !== 'X') found.push(Number(entry));
  }
  return found;
}

/** What a process runs, for a report: its command line, else its name. */
export function commandOf(pid) {
  const line = readText(`/proc/${pid}/cmdline`).split('\0').filter(Boolean).join(' ');
  return line || readText(`/proc/${pid}/comm`).trim() || `process ${pid}`;
}

const signal = (pid, name) => {
  try {
    process.kill(pid, name);
    return true;
  } catch {
    return false;
  }
};
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/**
 * Ends every process carrying `mark`: each is stopped first, so none can start another while the
 * rest are found, then all are killed. Resolves to the command lines of those it found, once they
 * are gone (or after `limitMs`).
 */
export async function endMarked(mark, limitMs = 5000) {
  const stopped = new Map();
  for (let round = 0; round < 50; round++) {
    const fresh = markedProcesses(mark).filter((pid) => !stopped.has(pid));
    if (fresh.length === 0) break;
    for (const pid of fresh) {
      stopped.set(pid, commandOf(pid));
      signal(pid, 'SIGSTOP');
    }
  }
  for (const pid of stopped.keys()) signal(pid, 'SIGKILL');
  const end = Date.now() + limitMs;
  while (markedProcesses(mark).length > 0 && Date.now() < end) {
    for (const pid of markedProcesses(mark)) signal(pid, 'SIGKILL');
    await sleep(50);
  }
  return [...stopped.values()];
}

let runs = 0;

/**
 * Runs `file` with node's test runner in a process group of its own, cut after `limitMs`
 * (`cutNow()` of the returned handle cuts it earlier, giving `why`). `done` resolves to
 * {file, events, tap, output, code, signal, cut (null or why it was cut), leftovers (command lines
 * of processes that outlived the file and were ended), ms}.
 */
export function runFile(file, { limitMs, env = {} }) {
  const scratch = mkdtempSync(join(tmpdir(), 'kestrune-e2e-run-'));
  const paths = { events: join(scratch, 'events.jsonl'), tap: join(scratch, 'report.tap'), output: join(scratch, 'output.log') };
  const mark = `${process.pid}-${++runs}-${Math.random().toString(36).slice(2)}`;
  const outputFd = openSync(paths.output, 'w');
  const started = Date.now();
  const child = spawn(
    process.execPath,
    [
      `--import=${KEEP_MARK}`,
      `--test-reporter=${REPORTER}`,
      '--test-reporter-destination=stdout',
      '--test-reporter=tap',
      `--test-reporter-destination=${paths.tap}`,
      file,
    ],
    { detached: true, stdio: ['ignore', outputFd, outputFd], env: { ...process.env, ...env, [MARK]: mark, KESTRUNE_E2E_EVENTS: paths.events } },
  );
  closeSync(outputFd);
  let cut = null;
  const cutNow = (why) => {
    if (cut) return;
    cut = why;
    // The group first (the file's own node process and whatever stayed in its group), then the
    // marked processes that left it.
    signal(-child.pid, 'SIGKILL');
  };
  const timer = setTimeout(() => cutNow(`cut after ${Math.round(limitMs / 1000)} s (the limit of one file)`), limitMs);
  const done = new Promise((resolveRun) => {
    let settled = false;
    const finish = async (code, sig) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      signal(-child.pid, 'SIGKILL');
      const leftovers = await endMarked(mark);
      const events = readText(paths.events)
        .split('\n')
        .filter(Boolean)
        .flatMap((l) => {
          try {
            return [JSON.parse(l)];
          } catch {
            return [];  // the last line of a killed file may be cut short
          }
        });
      const result = {
        file,
        events,
        tap: readText(paths.tap),
        output: readText(paths.output),
        code,
        signal: sig,
        cut,
        leftovers,
        ms: Date.now() - started,
      };
      rmSync(scratch, { recursive: true, force: true });
      resolveRun(result);
    };
    child.on('exit', (code, sig) => finish(code, sig));
    child.on('error', (error) => {
      cut = cut ?? `could not be started: ${error.message}`;
      finish(null, null);
    });
  });
  return { done, cutNow, mark };
}
