// The inspector's tasks tab over a large team in Debian's chromium against the real binary: the
// size and time of a `team_snapshot` reply with 10,000 tasks over 500 sessions, and the page's
// main-thread time per 3000 ms poll of the open tasks tab, each against the same figures with
// 100 tasks over 5 sessions measured in the same run (ratios; the absolute figures follow).
//
//   KESTRUNE_BIN=build/src/desktop/kestrune node bench/ui/inspector_bench.mjs [--sessions N] [--tasks N] [--polls N] [--runs N]
import { launchBrowser } from '../../web/e2e/browser.mjs';
import { newRoot, removeRoot, signIn, startApp, stopApp } from '../../web/e2e/app-support.mjs';
import { invokeNative, presetStorage, until } from '../../web/e2e/support.mjs';
import { inBatches, makeSessions, median, numberOptions } from './bench-support.mjs';

const { sessions: SESSIONS, tasks: TASKS, polls: POLLS, runs: RUNS } = numberOptions({ sessions: 500, tasks: 10000, polls: 5, runs: 5 });
const POLL_MS = 3000;

/** Adds `tasks` tasks spread round-robin over `made`; each after a session's first waits for the one before it. */
async function addTasks(app, made, tasks) {
  const sessions = made.length;
  const task = (i) => {
    const s = made[i % sessions];
    return {
      id: `task-${i}`,
      session_id: s.id,
      creator_thread_id: s.root_thread_id,
      assignee_agent_id: '',
      title: `Task ${i} of session ${i % sessions}`,
      description: 'work',
      required_capability: '',
      status: 'queued',
      priority: 3,
      dependencies: i >= sessions ? [`task-${i - sessions}`] : [],
      created_at_ms: Date.now(),
      budget: { max_tokens: 100 },
      usage: [i, i * 2, 0, 0],
    };
  };
  // One round of `sessions` tasks at a time, so every dependency exists before its dependant.
  for (let round = 0; round * sessions < tasks; round++) {
    const ids = [];
    for (let i = round * sessions; i < Math.min(tasks, (round + 1) * sessions); i++) ids.push(i);
    await inBatches(ids, (i) => invokeNative(app, 'team_add_task', { task: task(i) }));
  }
}

/** One app with `sessions` sessions and `tasks` tasks over them; the measured session's first task paused. */
async function measure(sessions, tasks) {
  const root = newRoot('kestrune-inspector-bench-');
  let app;
  let browser;
  try {
    app = await startApp(root);
    const made = await makeSessions(app, sessions, 'daily');
    await addTasks(app, made, tasks);
    // Kept unsettled (and its session's later tasks waiting on it), so the tab keeps polling.
    await invokeNative(app, 'team_pause_task', { taskId: 'task-0' });
    const target = made[0];

    const replyTimes = [];
    let bytes = 0;
    let count = 0;
    for (let r = 0; r < RUNS; r++) {
      const started = performance.now();
      const res = await fetch(`${app.origin}/invoke/team_snapshot`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${app.token}` },
        body: '{}',
      });
      const text = await res.text();
      replyTimes.push(performance.now() - started);
      if (res.status !== 200) throw new Error(`team_snapshot: ${text.slice(0, 200)}`);
      bytes = Buffer.byteLength(text);
      const body = JSON.parse(text);
      count = (Array.isArray(body) ? body : (body.tasks ?? [])).length;
    }

    browser = await launchBrowser();
    const page = await browser.context.newPage();
    await page.setViewportSize({ width: 1440, height: 900 });
    // The sidebar lists the sessions of the current mode ("daily" at first); these have no folder,
    // and that group starts folded.
    // The inspector opens on the tasks tab.
    await presetStorage(page, { 'sidebar.unassigned.collapsed': 'false', 'inspector.collapsed': 'false', 'inspector.activeTab': 'tasks' });
    await page.addInitScript(() => performance.setResourceTimingBufferSize(100000));
    await signIn(page, app.address, { language: 'en-US' });
    const row = page.locator(`[data-testid=session-row][data-session-id="${target.id}"]`);
    await row.waitFor({ timeout: 60000 });
    await row.click();
    await until('the session opened', async () => (await page.getByTestId('session-view').getAttribute('data-session-id').catch(() => null)) === target.id, 60000);
    const inspector = page.getByTestId('inspector');
    await inspector.waitFor();
    if ((await inspector.getAttribute('data-tab')) !== 'tasks') {
      if ((await page.getByTestId('inspector-tab-tasks').count()) === 0) {
        await page.getByTestId('inspector-more').click();
        await page.getByTestId('inspector-more-tasks').click();
      } else {
        await page.getByTestId('inspector-tab-tasks').click();
      }
    }
    const cards = page.getByTestId('tasks-tab').getByTestId('task-card');
    const perSession = Math.ceil(tasks / sessions);
    await until(`the session's ${perSession} task cards`, async () => (await cards.count()) === perSession, 60000);

    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Performance.enable');
    const taskSeconds = async () => (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === 'TaskDuration').value;
    const polls = () => page.evaluate(() => performance.getEntriesByType('resource').filter((e) => e.name.endsWith('/invoke/team_snapshot')).length);
    // Starts right after a poll, so the window holds whole polls.
    const settled = await polls();
    await until('a poll', async () => (await polls()) > settled, POLL_MS * 3, { intervalMs: 20 });
    const firstPolls = await polls();
    const before = await taskSeconds();
    const t0 = performance.now();
    await page.waitForTimeout(POLLS * POLL_MS + 200);
    const after = await taskSeconds();
    const elapsed = performance.now() - t0;
    const seen = (await polls()) - firstPolls;
    if (seen === 0) throw new Error('the tasks tab did not poll');
    return {
      bytes,
      count,
      replyMs: median(replyTimes),
      busyMs: (after - before) * 1000,
      pollMs: ((after - before) * 1000) / seen,
      polls: seen,
      seconds: elapsed / 1000,
      cards: await cards.count(),
    };
  } finally {
    await browser?.close();
    await stopApp(app);
    removeRoot(root);
  }
}

const base = await measure(5, 100);
const large = await measure(SESSIONS, TASKS);
const ratio = (a, b) => (b > 0 ? `${(a / b).toFixed(1)}x` : 'n/a');
console.log(`inspector bench: ${TASKS} tasks over ${SESSIONS} sessions against 100 tasks over 5 sessions (baseline, same run)`);
console.log(`  team_snapshot reply size: ${ratio(large.bytes, base.bytes)} (${large.bytes} vs ${base.bytes} bytes; ${large.count} vs ${base.count} tasks)`);
console.log(`  team_snapshot reply time, median of ${RUNS}: ${ratio(large.replyMs, base.replyMs)} (${large.replyMs.toFixed(1)} vs ${base.replyMs.toFixed(1)} ms)`);
console.log(
  `  page main-thread time per ${POLL_MS} ms poll of the tasks tab: ${ratio(large.pollMs, base.pollMs)} (${large.pollMs.toFixed(1)} vs ${base.pollMs.toFixed(1)} ms; ${large.polls} and ${base.polls} polls in ${large.seconds.toFixed(1)} and ${base.seconds.toFixed(1)} s; ${large.cards} and ${base.cards} cards shown)`,
);
// A slow reply stretches the time between polls, so the busy share of the whole window is shown too.
const share = (r) => r.busyMs / (r.seconds * 1000);
console.log(
  `  page main-thread busy share while the tab polls: ${ratio(share(large), share(base))} (${(100 * share(large)).toFixed(1)}% vs ${(100 * share(base)).toFixed(1)}% of ${large.seconds.toFixed(1)} s)`,
);
