// A node:test reporter that writes, one JSON line each, what the runner needs to count tests and
// to say what became of each: a test known (enqueue), begun (dequeue) and ended (complete). The
// lines are written at once, to the file KESTRUNE_E2E_EVENTS names, rather than yielded to the
// reporter's stream, whose writes trail behind: a file whose process dies or is killed still
// leaves the record of every test it had begun or ended. (The runner's own "start", "pass" and
// "fail" come only once a test is reported, after it ended, so they say nothing about a test in
// flight.)
import { closeSync, openSync, writeSync } from 'node:fs';

const KINDS = { 'test:enqueue': 'known', 'test:dequeue': 'begun', 'test:complete': 'ended' };

export default async function* testEvents(source) {
  const fd = openSync(process.env.KESTRUNE_E2E_EVENTS, 'a');
  for await (const event of source) {
    const kind = KINDS[event.type];
    if (!kind) continue;
    const data = event.data ?? {};
    const line = { kind, name: data.name, nesting: data.nesting ?? 0, line: data.line ?? null };
    if (kind === 'ended') {
      line.passed = Boolean(data.details?.passed);
      if (data.skip !== undefined && data.skip !== false) line.skipped = true;
      if (data.todo !== undefined && data.todo !== false) line.skipped = true;
      if (data.details?.type === 'suite') line.suite = true;
    }
    writeSync(fd, `${JSON.stringify(line)}\n`);
  }
  closeSync(fd);
}
