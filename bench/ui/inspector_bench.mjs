// The inspector's tasks tab over a large team in Debian's chromium against the real binary: the
// size and time of a `team_snapshot` reply with 10,000 tasks over 500 sessions, and the page's
// main-thread time per 3000 ms poll of the open tasks tab, each against the same figures with
// 100 tasks over 5 sessions measured in the same run (ratios; the absolute figures follow).
//
//   KESTRUNE_BIN=build/src/desktop/kestrune node bench/ui/inspector_bench.mjs [--polls N] [--runs N]
import { parseArgs } from 'node:util';
import { launchBrowser } from '../../web/e2e/browser.mjs';
import { newRoot, removeRoot, signIn, startApp, stopApp } from '../../web/e2e/app-support.mjs';
import { invokeNative } from '../../web/e2e/support.mjs';

const { values } = parseArgs({ options: { polls: { type: 'string', default: '5' }, runs: { type: 'string', default: '5' } } });
const POLLS = Number(values.polls);
const RUNS = Number(values.runs);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

/** One app with `sessions` sessions and `tasks` tasks spread over them; the first session's first task paused. */
async function measure(sessions, tasks) {
  const root = newRoot('kestrune-inspector-bench-');
  let app;
  let browser;
  try {
    app = await startApp(root);
    const made = [];
    for (let i = 0; i < sessions; i++) made.push(await invokeNative(app, 'create_session', { input: { title: `Session ${i}`, mode: 'chat' } }));
    for (let i = 0; i < tasks; i++) {
      const s = made[i % sessions];
      await invokeNative(app, 'team_add_task', {
        task: {
          id: `task-${i}`,
          session_id: s.id,
          creator_thread_id: s.root_thread_id,
          assignee_agent_id: '',
          title: `Task ${i} of session ${i % sessions}`,
          description: 'work',
          required_capability: '',
          status: 'queued',
          priority: 3,
          // Each task after the first of its session waits for the one before: most stay queued.
          dependencies: i >= sessions ? [`task-${i - sessions}`] : [],
          created_at_ms: Date.now(),
          budget: { max_tokens: 100 },
          usage: [i, i * 2, 0, 0],
        },
      });
    }
    // Kept unsettled so the tab keeps polling.
    await invokeNative(app, 'team_pause_task', { taskId: 'task-0' });

    const replyTimes = [];
    let bytes = 0;
    for (let r = 0; r < RUNS; r++) {
      const started = performance.now();
      const res = await fetch(`${app.origin}/invoke/team_snapshot`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${app.token}` },
        body: '{}',
      });
      const text = await res.text();
      replyTimes.push(performance.now() - started);
      bytes = Buffer.byteLength(text);
    }

    browser = await launchBrowser();
    const page = await browser.context.newPage();
    await page.addInitScript((id) => {
      localStorage.setItem('kestrune.activeSessionId', id);
      localStorage.setItem('inspector.activeTab', 'tasks');
      localStorage.setItem('inspector.collapsed', 'false');
    }, made[0].id);
    await signIn(page, app.address, { language: 'en-US' });
    await page.getByTestId('inspector').waitFor();
    await page.getByTestId('tasks-tab').waitFor({ timeout: 60000 });
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Performance.enable');
    const taskSeconds = async () => (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === 'TaskDuration').value;
    const polls = async () => page.evaluate(() => performance.getEntriesByType('resource').filter((e) => e.name.endsWith('/invoke/team_snapshot')).length);
    const firstPolls = await polls();
    const before = await taskSeconds();
    await page.waitForTimeout(POLLS * 3000 + 500);
    const after = await taskSeconds();
    const seen = (await polls()) - firstPolls;
    return { bytes, replyMs: median(replyTimes), pollMs: ((after - before) * 1000) / Math.max(1, seen), polls: seen };
  } finally {
    await browser?.close();
    await stopApp(app);
    removeRoot(root);
  }
}

const base = await measure(5, 100);
const large = await measure(500, 10000);
const ratio = (a, b) => (b > 0 ? (a / b).toFixed(1) : 'n/a');
console.log(`team_snapshot reply size: ${ratio(large.bytes, base.bytes)}x the 100-task reply (${large.bytes} vs ${base.bytes} bytes)`);
console.log(`team_snapshot reply time: ${ratio(large.replyMs, base.replyMs)}x (${large.replyMs.toFixed(1)} vs ${base.replyMs.toFixed(1)} ms, median of ${RUNS})`);
console.log(
  `main-thread time per poll of the tasks tab: ${ratio(large.pollMs, base.pollMs)}x (${large.pollMs.toFixed(1)} vs ${base.pollMs.toFixed(1)} ms over ${large.polls} and ${base.polls} polls)`,
);
