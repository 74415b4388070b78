// Session view under load, in Debian's chromium against the real binary: a stored thread of 2,000
// items and a turn streaming 5,000 text deltas from kestrune-fake-provider. Prints the time to
// show the latest items when the session opens, and the frame gaps (requestAnimationFrame) while
// the turn streams.
//
//   KESTRUNE_BIN=build-<you>/src/desktop/kestrune node bench/ui/session_bench.mjs [--items N] [--deltas N] [--runs N]
import { launchBrowser } from '../../web/e2e/browser.mjs';
import { call, insertItems, newRoot, removeRoot, signIn, startApp, startFakeProvider, stopApp } from '../../web/e2e/app-support.mjs';
import { numberOptions } from './bench-support.mjs';

const { items: ITEMS, deltas: DELTAS, runs: RUNS, 'delta-ms': DELTA_MS } = numberOptions({ items: 2000, deltas: 5000, runs: 5, 'delta-ms': 1 });

function thread(count) {
  const out = [];
  for (let i = 0; out.length < count; i++) {
    const turn = `t${i}`;
    out.push({ turn, kind: 'message', role: 'user', content: { text: `Question ${i}: how does part ${i} work?` } });
    out.push({ turn, kind: 'tool_call', role: 'assistant', content: { name: 'file.read', arguments: { path: `src/part_${i}.ts` } } });
    out.push({ turn, kind: 'tool_result', role: 'tool', content: { name: 'file.read', success: true, output: { line_count: 40 + i } } });
    out.push({
      turn,
      kind: 'message',
      role: 'assistant',
      content: { text: `## Part ${i}\n\nIt reads **src/part_${i}.ts:12** and calls \`run()\`.\n\n- first step\n- second step\n\n\`\`\`ts\nexport function run() { return ${i}; }\n\`\`\`` },
    });
  }
  return out.slice(0, count);
}

const stats = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const q = (p) => s[Math.min(s.length - 1, Math.floor(p * s.length))];
  return { min: s[0], median: q(0.5), p95: q(0.95), max: s[s.length - 1] };
};
const ms = (v) => `${v.toFixed(1)} ms`;

const root = newRoot('kestrune-session-bench-');
let app;
let browser;
let provider;
try {
  const chunk = (content) => ({ data: { id: 'b', object: 'chat.completion.chunk', choices: [{ index: 0, delta: { content }, finish_reason: null }] } });
  const events = [];
  for (let i = 0; i < DELTAS; i++) {
    // Every 40th delta ends a line, every 400th a paragraph: the answer grows like real text.
    const piece = i % 400 === 399 ? 'end.\n\n' : i % 40 === 39 ? 'word\n' : `w${i} `;
    events.push({ ...chunk(piece), delay_ms: DELTA_MS });
  }
  events.push({ data: { id: 'b', object: 'chat.completion.chunk', choices: [{ index: 0, delta: {}, finish_reason: 'stop' }] } });
  events.push({ data: { id: 'b', object: 'chat.completion.chunk', choices: [], usage: { prompt_tokens: 100, completion_tokens: DELTAS, total_tokens: 100 + DELTAS } } });
  events.push({ data: '[DONE]' });
  provider = await startFakeProvider(root, [{ method: 'POST', path: '/v1/chat/completions', events }]);

  app = await startApp(root);
  browser = await launchBrowser();
  let page = await browser.context.newPage();
  await signIn(page, app.address);
  const p = await call(page, 'create_provider', {
    input: { name: 'Bench', protocol: 'openai', base_url: `${provider.base}/v1`, api_key: 'sk-bench', default_headers_json: '{}', timeout_ms: 120000, max_retries: 0 },
  });
  const m = await call(page, 'create_model', {
    input: { provider_id: p.id, model_key: 'bench-1', display_name: 'Bench', endpoint_mode: 'chat_completions', context_window_tokens: 1000000 },
  });
  await call(page, 'set_default_model', { modelId: m.id });
  const big = await call(page, 'create_session', { input: { title: 'Big session', mode: 'daily' } });
  await call(page, 'create_session', { input: { title: 'Small session', mode: 'daily' } });
  const port = app.port;
  await page.close();
  await stopApp(app);
  const seeded = insertItems(root, { sessionId: big.id, threadId: big.root_thread_id }, thread(ITEMS));
  // The newest answer's heading (a count that is not a whole number of turns ends on a question,
  // a tool call or its result, after the last answer).
  const lastAnswer = seeded.items
    .map((item) => JSON.parse(item.content_json).text)
    .findLast((text) => typeof text === 'string' && text.startsWith('## '));
  if (!lastAnswer) throw new Error('--items must be at least 4: one whole turn with its answer');
  const lastText = lastAnswer.split('\n')[0].replace(/^## /, '');
  app = await startApp(root, { port });
  page = await browser.context.newPage();
  await signIn(page, app.address);
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.getByTestId('standalone-group').getByRole('button').first().click();

  // Time from the click on the session to the newest item on screen.
  const openTimes = [];
  for (let run = 0; run < RUNS; run++) {
    await page.getByTestId('session-row').filter({ hasText: 'Small session' }).click();
    await page.locator('[data-testid=session-view]').waitFor();
    const elapsed = await page.evaluate(
      ([title, heading]) =>
        new Promise((resolve) => {
          const row = [...document.querySelectorAll('[data-testid=session-row]')].find((r) => r.textContent === title);
          const t0 = performance.now();
          row.click();
          const check = () => {
            const found = [...document.querySelectorAll('[data-testid=session-view] .md-heading')].some((h) => h.textContent === heading);
            if (found) resolve(performance.now() - t0);
            else if (performance.now() - t0 > 60000) resolve(-1);
            else requestAnimationFrame(check);
          };
          requestAnimationFrame(check);
        }),
      ['Big session', lastText],
    );
    if (elapsed < 0) throw new Error('the newest item never showed');
    openTimes.push(elapsed);
  }
  const rowsInPage = await page.locator('.sv-row').count();

  // Frame gaps while a turn streams its deltas into the open session.
  await page.evaluate(() => {
    window.__frames = [];
    let last = performance.now();
    const tick = (now) => {
      window.__frames.push(now - last);
      last = now;
      if (!window.__stopFrames) requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  });
  const sendAt = Date.now();
  const input = page.getByTestId('composer-input');
  await input.fill('Stream a long answer');
  await input.press('Enter');
  await page.getByTestId('live-answer').waitFor({ timeout: 30000 });
  const firstDeltaMs = Date.now() - sendAt;
  await page.getByTestId('live-answer').waitFor({ state: 'detached', timeout: 600000 });
  const streamMs = Date.now() - sendAt;
  const frames = await page.evaluate(() => {
    window.__stopFrames = true;
    return window.__frames.slice(1);
  });
  const f = stats(frames);

  console.log(`session bench: ${ITEMS} stored items, ${DELTAS} streamed deltas (${DELTA_MS} ms apart at the provider)`);
  const o = stats(openTimes);
  console.log(`  open to newest item shown (${RUNS} runs): min ${ms(o.min)}  median ${ms(o.median)}  max ${ms(o.max)}`);
  console.log(`  rows in the page after opening: ${rowsInPage} (of 100 held)`);
  console.log(`  send to first live text: ${firstDeltaMs} ms; whole turn: ${streamMs} ms`);
  console.log(`  frames while streaming: ${frames.length}; gap median ${ms(f.median)}  p95 ${ms(f.p95)}  longest ${ms(f.max)}`);
  console.log(`  frames over 50 ms: ${frames.filter((x) => x > 50).length}`);
  if (errors.length) console.log(`  page errors: ${errors.join(' | ')}`);
} finally {
  await browser?.close();
  await stopApp(app);
  await provider?.stop();
  removeRoot(root);
}
