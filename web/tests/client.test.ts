// The command client against the real kestrune binary (skipped when KESTRUNE_BIN is not set).
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
// @ts-expect-error plain ES module without types
import { AppProcess, kestruneBinary } from '../e2e/app-process.mjs';
import { BRIDGE_UNREACHABLE, BridgeClient, type ConnectionState, NO_REPLY_STREAM } from '../src/bridge/client';
import { CommandFailure } from '../src/bridge/failure';

/** What a failed command rejects with: its text and what failed as data. */
async function failureOfCall(call: Promise<unknown>): Promise<{ text: string; failure: unknown }> {
  const error = await call.then(
    () => {
      throw new Error('the call succeeded');
    },
    (e: unknown) => e,
  );
  expect(error).toBeInstanceOf(CommandFailure);
  const failed = error as CommandFailure;
  expect(String(failed)).toBe(failed.message);
  return { text: failed.message, failure: failed.failure };
}

const bin = kestruneBinary();

describe.skipIf(!bin)('BridgeClient with the real binary', () => {
  let app: { origin: string; token: string; stop: () => Promise<unknown> };
  let client: BridgeClient;

  beforeAll(async () => {
    app = await AppProcess.start();
    client = new BridgeClient({ baseUrl: app.origin, token: app.token });
  });

  afterAll(async () => {
    client?.close();
    await app?.stop();
  });

  const unclassified = { code: 'unclassified', values: {} };
  const cases: { name: string; command: string; args: Record<string, unknown>; ok: boolean; expected: unknown; failure?: unknown }[] = [
    { name: 'granted shell query', command: 'plugin:app|version', args: {}, ok: true, expected: '0.1.0' },
    { name: 'sync command', command: 'set_window_mode', args: { mode: 'login' }, ok: true, expected: null },
    {
      name: 'unknown command',
      command: 'list_Sessions',
      args: {},
      ok: false,
      expected: 'Command list_Sessions not found',
      failure: { code: 'command_not_found', values: { command: 'list_Sessions' } },
    },
    {
      name: 'argument error',
      command: 'set_window_flight_mode',
      args: { active: 1 },
      ok: false,
      expected: 'invalid args `active` for command `set_window_flight_mode`: invalid type: integer `1`, expected a boolean',
      failure: { code: 'invalid_arguments', values: { command: 'set_window_flight_mode', key: 'active' } },
    },
    { name: 'body error', command: 'set_window_mode', args: { mode: 'LOGIN' }, ok: false, expected: 'invalid window mode', failure: unclassified },
    {
      name: 'refused shell operation',
      command: 'plugin:window|close',
      args: {},
      ok: false,
      expected: 'Command plugin:window|close not allowed by ACL',
      failure: unclassified,
    },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      if (c.ok) await expect(client.invoke(c.command, c.args)).resolves.toEqual(c.expected);
      else expect(await failureOfCall(client.invoke(c.command, c.args))).toEqual({ text: c.expected, failure: c.failure });
    });
  }

  it('delivers broadcast events to listeners in order and stops after unsubscribe', async () => {
    const got: unknown[] = [];
    const unlisten = await client.listen('menu-event', (payload) => got.push(payload));
    for (const id of ['a', 'b', 'c']) await client.invoke('plugin:event|emit', { event: 'menu-event', payload: id });
    await expect.poll(() => got).toEqual(['a', 'b', 'c']);
    unlisten();
    await client.invoke('plugin:event|emit', { event: 'menu-event', payload: 'd' });
    // A round trip through the same stream proves 'd' was delivered (and ignored) before this reply.
    await client.invoke('plugin:app|name');
    expect(got).toEqual(['a', 'b', 'c']);
  });

  it('reads every 202 reply body to its end, so no call shows as aborted', async () => {
    const answered: Response[] = [];
    const recording: typeof fetch = async (input, init) => {
      const response = await fetch(input, init);
      if (String(input).includes('/invoke/')) answered.push(response);
      return response;
    };
    const watched = new BridgeClient({ baseUrl: app.origin, token: app.token, fetch: recording });
    await expect(watched.invoke('plugin:app|name')).resolves.toBe('Kestrune');
    expect((await failureOfCall(watched.invoke('list_Sessions'))).text).toBe('Command list_Sessions not found');
    watched.close();
    expect(answered.map((r) => r.status)).toEqual([202, 202]);
    await expect.poll(() => answered.every((r) => r.bodyUsed)).toBe(true);
  });

  it('a bridge that goes away is reported lost, calls say it is unreachable, and the stream comes back', async () => {
    // A second app of our own, so this one can be stopped and started again on its port; the
    // token changes with the launch, so requests carry the current one. While the new launch is
    // starting its token is not known yet: a request then fails as an unreachable bridge would,
    // instead of reaching the new app with the old token (which would end the page's access).
    let other = await AppProcess.start();
    const port = other.port;
    let token: string | null = other.token;
    const following: typeof fetch = (input, init) => {
      if (token === null) return Promise.reject(new TypeError('fetch failed'));
      const headers = { ...(init?.headers as Record<string, string>), Authorization: `Bearer ${token}` };
      return fetch(input, { ...init, headers });
    };
    const watched = new BridgeClient({ baseUrl: other.origin, token: 'replaced', fetch: following, reconnectMs: 100 });
    const states: ConnectionState[] = [];
    watched.onConnection((s) => states.push(s));
    await watched.listen('menu-event', () => undefined);
    expect(watched.connection()).toBe('open');
    token = null;
    await other.stop();
    await expect.poll(() => watched.connection()).toBe('lost');
    await expect(watched.invoke('plugin:app|name')).rejects.toBe(BRIDGE_UNREACHABLE);
    other = await AppProcess.start({ port });
    token = other.token;
    try {
      await expect.poll(() => watched.connection(), { timeout: 15000 }).toBe('open');
      await expect(watched.invoke('plugin:app|name')).resolves.toBe('Kestrune');
      expect(states[0]).toBe('open');
      expect(states).toContain('lost');
    } finally {
      watched.close();
      await other.stop();
    }
  }, 40000);

  it("a restarted bridge refuses the old token: the page's access has ended and no retry is made", async () => {
    let other = await AppProcess.start();
    const watched = new BridgeClient({ baseUrl: other.origin, token: other.token, reconnectMs: 100 });
    const states: ConnectionState[] = [];
    watched.onConnection((s) => states.push(s));
    await watched.listen('menu-event', () => undefined);
    const port = other.port;
    await other.stop();
    other = await AppProcess.start({ port });
    try {
      await expect.poll(() => watched.connection(), { timeout: 15000 }).toBe('ended');
      expect(states).toEqual(['open', 'lost', 'ended']);
      await expect(watched.invoke('plugin:app|name')).rejects.toMatch(/401/);
      expect(watched.connection()).toBe('ended');
    } finally {
      watched.close();
      await other.stop();
    }
  }, 40000);

  it('a call the bridge refuses for want of its stream opens a new stream and is sent once more', async () => {
    // A browser can still hold a stream the bridge has already closed, before it reads the end.
    // Here the real stream is cut off and the client keeps reading a body that stays open (until
    // the client aborts it), so its next call names a stream the bridge no longer holds.
    let cutKey: string | null = null;
    let heldAborted = false;
    const streams: string[] = [];
    const calls: number[] = [];
    const lagging: typeof fetch = async (input, init) => {
      const url = new URL(String(input));
      const response = await fetch(input, init);
      if (url.pathname.startsWith('/invoke/')) calls.push(response.status);
      if (url.pathname !== '/events') return response;
      streams.push(url.searchParams.get('stream') ?? '');
      if (cutKey !== null) return response;
      cutKey = url.searchParams.get('stream') ?? '';
      await response.body?.cancel();
      const signal = init?.signal;
      const held = new ReadableStream<Uint8Array>({
        start(controller) {
          signal?.addEventListener('abort', () => {
            heldAborted = true;
            controller.error(new DOMException('aborted', 'AbortError'));
          });
        },
      });
      return new Response(held, { status: 200, headers: { 'Content-Type': 'text/event-stream' } });
    };
    const watched = new BridgeClient({ baseUrl: app.origin, token: app.token, fetch: lagging });
    const states: ConnectionState[] = [];
    watched.onConnection((s) => states.push(s));
    await watched.listen('menu-event', () => undefined);
    // The bridge notices the cut on its next writes to the stream: broadcast until it has let go,
    // which a page-form call naming that stream then shows.
    const direct = (name: string, headers: Record<string, string> = {}, body: unknown = {}) =>
      fetch(`${app.origin}/invoke/${encodeURIComponent(name)}`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${app.token}`, ...headers },
        body: JSON.stringify(body),
      });
    await expect
      .poll(async () => {
        await direct('plugin:event|emit', {}, { event: 'menu-event', payload: 'ping' });
        const probe = await direct('plugin:app|name', { 'X-Kestrune-Call': 'probe', 'X-Kestrune-Stream': cutKey ?? '' });
        return probe.status === 400 && (await probe.json()).error === NO_REPLY_STREAM;
      }, { timeout: 15000 })
      .toBe(true);

    await expect(watched.invoke('plugin:app|name')).resolves.toBe('Kestrune');
    // Refused once with nothing run, then answered over a new stream under the same key; the
    // stale stream was let go and the page never looked disconnected.
    expect(calls).toEqual([400, 202]);
    expect(streams).toEqual([cutKey, cutKey]);
    expect(heldAborted).toBe(true);
    expect(states).toEqual(['open']);
    await expect(watched.invoke('set_window_mode', { mode: 'login' })).resolves.toBeNull();
    expect(calls).toEqual([400, 202, 202]);
    watched.close();
  }, 30000);

  it('a wrong token is refused before anything runs', async () => {
    const stranger = new BridgeClient({ baseUrl: app.origin, token: '0'.repeat(64) });
    await expect(stranger.invoke('quit_app')).rejects.toMatch(/401/);
    stranger.close();
    await expect(client.invoke('plugin:app|name')).resolves.toBe('Kestrune');
  });
});
