// The command client: the page's one path to the native side. `invoke` sends a named command
// with its argument object and resolves with its JSON reply (or rejects with the command's error
// string); `listen` subscribes to a broadcast event. Calls use the bridge's page form: the
// request is answered 202 at once and the reply arrives as a "bridge-reply" event on this page's
// own event stream (named by a random key), so long commands never hold one of the browser's few
// connections and no other page sees the reply. This is the untyped transport; the page calls the
// typed `invoke` of ./index.
import { CommandFailure, readFailure } from './failure';
import { SseParser } from './sse';

export interface BridgeEvent {
  event: string;
  payload: unknown;
}

type Handler = (payload: unknown) => void;

/** One opening of the page's event stream (every opening carries the page's one stream key). */
interface Stream {
  /** Settles once the bridge has answered the request for it. */
  ready: Promise<void>;
  abort: AbortController;
}

interface Pending {
  resolve: (value: unknown) => void;
  /** A failed command rejects with a CommandFailure; the transport with its own text. */
  reject: (error: string | CommandFailure) => void;
  /** The stream the call was sent over: its reply can only come while that stream lives. */
  stream: Stream;
}

export interface BridgeClientOptions {
  /** Origin of the bridge; '' for the page's own origin. */
  baseUrl?: string;
  /** Sent as a Bearer token (scripts and tests); the page relies on its cookie instead. */
  token?: string;
  fetch?: typeof fetch;
  /** Delay before the event stream reconnects after it ended. */
  reconnectMs?: number;
}

const REPLY_EVENT = 'bridge-reply';

/**
 * The bridge's refusal of a call whose event stream it does not hold (the stream ended on its side
 * before this page noticed). Nothing was run, so the call is sent once more over a new stream.
 */
export const NO_REPLY_STREAM = "no open event stream for this call's reply";

/** The rejection of a call that could not reach the native side or lost its reply on the way. */
export const BRIDGE_UNREACHABLE = 'bridge unreachable';

/**
 * "open" while the event stream is up; "lost" from its first failure until it is up again;
 * "ended" once the native side refuses this page's access (401): it was started anew with a new
 * token, and only its new address lets a page in again, so no retry is made.
 */
export type ConnectionState = 'connecting' | 'open' | 'lost' | 'ended';

// Reconnection waits grow from the configured delay up to this.
const MAX_RECONNECT_MS = 5000;
function newStreamKey(): string {
  const bytes = new Uint8Array(16);
  globalThis.crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

export class BridgeClient {
  private readonly baseUrl: string;
  private readonly token?: string;
  private readonly fetchFn: typeof fetch;
  private readonly reconnectMs: number;
  private readonly handlers = new Map<string, Set<Handler>>();
  private readonly pending = new Map<string, Pending>();
  private stream: Stream | null = null;
  private closed = false;
  private nextId = 0;
  private state: ConnectionState = 'connecting';
  private readonly stateListeners = new Set<(state: ConnectionState) => void>();
  private retryMs: number;
  private retryTimer: ReturnType<typeof setTimeout> | null = null;
  private readonly idPrefix = Math.random().toString(36).slice(2);
  /** This page's name for its event stream: the bridge sends the replies of its calls there alone. */
  private readonly streamKey = newStreamKey();

  constructor(options: BridgeClientOptions = {}) {
    this.baseUrl = options.baseUrl ?? '';
    this.token = options.token;
    this.fetchFn = options.fetch ?? globalThis.fetch.bind(globalThis);
    this.reconnectMs = options.reconnectMs ?? 1000;
    this.retryMs = this.reconnectMs;
  }

  connection(): ConnectionState {
    return this.state;
  }

  /** Calls `listener` with every change of the connection state; returns the unsubscribe. */
  onConnection(listener: (state: ConnectionState) => void): () => void {
    this.stateListeners.add(listener);
    return () => this.stateListeners.delete(listener);
  }

  private setState(state: ConnectionState): void {
    if (state === this.state) return;
    this.state = state;
    for (const l of this.stateListeners) l(state);
  }

  async invoke(name: string, args: object = {}): Promise<unknown> {
    const body = JSON.stringify(args);
    const sent = await this.send(name, body, await this.openStreamForCall());
    if (sent !== NO_REPLY_STREAM) return sent.reply;
    // The bridge had already let go of the stream this page still held: it was not run, so
    // sending it again over a fresh stream is safe. Once only: a second refusal is reported.
    const again = await this.send(name, body, await this.openStreamForCall());
    if (again !== NO_REPLY_STREAM) return again.reply;
    throw NO_REPLY_STREAM;
  }

  private async openStreamForCall(): Promise<Stream> {
    const stream = this.ensureStream();
    try {
      await stream.ready;
    } catch (error) {
      // A refusal keeps its own text; a network failure reads as unreachable.
      throw typeof error === 'string' ? error : BRIDGE_UNREACHABLE;
    }
    return stream;
  }

  /**
   * Sends one call whose reply is to come over `stream`. Resolves to the reply (wrapped, so a
   * pending reply is not awaited here), or to NO_REPLY_STREAM when the bridge refused it because it
   * no longer holds that stream; that stream is then dropped.
   */
  private async send(name: string, body: string, stream: Stream): Promise<{ reply: Promise<unknown> } | typeof NO_REPLY_STREAM> {
    const id = `${this.idPrefix}-${++this.nextId}`;
    const reply = new Promise<unknown>((resolve, reject) => {
      this.pending.set(id, { resolve, reject, stream });
    });
    // The reply may arrive on the stream before the 202 does; it is awaited by the caller.
    reply.catch(() => undefined);
    let response: Response;
    try {
      response = await this.fetchFn(`${this.baseUrl}/invoke/${encodeURIComponent(name)}`, {
        method: 'POST',
        headers: this.headers({
          'Content-Type': 'application/json',
          'X-Kestrune-Call': id,
          'X-Kestrune-Stream': this.streamKey,
        }),
        body,
        credentials: 'same-origin',
      });
    } catch {
      this.pending.delete(id);
      this.streamLost();
      throw BRIDGE_UNREACHABLE;
    }
    if (response.status === 202) {
      // The 202 carries no reply, but an unread body shows as an aborted request in the browser's
      // developer tools: read it to the end and let it go.
      void response.arrayBuffer().catch(() => undefined);
      return { reply };
    }
    // Refused before dispatch (400/401/403) or answered at once: the reply is in the body.
    this.pending.delete(id);
    if (response.status === 401) this.accessEnded();
    const text = await response.text();
    let message = text;
    let failure = null;
    try {
      const parsed = JSON.parse(text);
      if (response.ok) return { reply: Promise.resolve(parsed) };
      if (parsed && typeof parsed.error === 'string') message = parsed.error;
      failure = readFailure(parsed?.failure);
    } catch {
      // not JSON: keep the text
    }
    if (response.status === 400 && message === NO_REPLY_STREAM) {
      this.dropStream(stream);
      return NO_REPLY_STREAM;
    }
    // A command's own failure says what failed beside its text; a refusal of the bridge is its text.
    if (failure) throw new CommandFailure(message, failure);
    throw message || `HTTP ${response.status}`;
  }

  /** Subscribes to an event; resolves to the unsubscribe operation once the stream is open. */
  async listen(event: string, handler: Handler): Promise<() => void> {
    let set = this.handlers.get(event);
    if (!set) {
      set = new Set();
      this.handlers.set(event, set);
    }
    set.add(handler);
    await this.ensureStream().ready;
    return () => {
      this.handlers.get(event)?.delete(handler);
    };
  }

  close(): void {
    this.closed = true;
    if (this.retryTimer) clearTimeout(this.retryTimer);
    this.stream?.abort.abort();
    for (const [, p] of this.pending) p.reject('bridge closed');
    this.pending.clear();
  }

  private headers(extra: Record<string, string>): Record<string, string> {
    return this.token ? { ...extra, Authorization: `Bearer ${this.token}` } : extra;
  }

  private ensureStream(): Stream {
    if (!this.stream) {
      const abort = new AbortController();
      const stream: Stream = { ready: Promise.resolve(), abort };
      stream.ready = this.openStream(stream);
      this.stream = stream;
      // A stream that could not open is tried again, by the next call and by the retry loop.
      stream.ready.catch(() => {
        if (this.stream !== stream) return;
        this.stream = null;
        this.streamLost();
      });
    }
    return this.stream;
  }

  /** Lets go of a stream the bridge no longer holds; the next call opens a new one. */
  private dropStream(stream: Stream): void {
    if (this.stream === stream) this.stream = null;
    stream.abort.abort();
  }

  private async openStream(stream: Stream): Promise<void> {
    const response = await this.fetchFn(`${this.baseUrl}/events?stream=${encodeURIComponent(this.streamKey)}`, {
      headers: this.headers({ Accept: 'text/event-stream' }),
      credentials: 'same-origin',
      signal: stream.abort.signal,
    });
    if (!response.ok || !response.body) {
      void response.body?.cancel().catch(() => undefined);
      if (response.status === 401) this.accessEnded();
      throw `event stream refused: HTTP ${response.status}`;
    }
    this.retryMs = this.reconnectMs;
    this.setState('open');
    void this.pump(response.body, stream);
  }

  /** This page's access is gone for good: no retry can bring it back. */
  private accessEnded(): void {
    if (this.retryTimer) clearTimeout(this.retryTimer);
    this.retryTimer = null;
    this.setState('ended');
  }

  /** Marks the connection lost and, while anyone listens, tries again with growing waits. */
  private streamLost(): void {
    if (this.closed || this.state === 'ended') return;
    this.setState('lost');
    if (this.retryTimer || this.handlers.size === 0) return;
    const wait = this.retryMs;
    this.retryMs = Math.min(MAX_RECONNECT_MS, this.retryMs * 2);
    this.retryTimer = setTimeout(() => {
      this.retryTimer = null;
      if (!this.closed && this.handlers.size > 0) void this.ensureStream().ready.catch(() => undefined);
    }, wait);
  }

  private async pump(body: ReadableStream<Uint8Array>, stream: Stream): Promise<void> {
    const reader = body.getReader();
    const decoder = new TextDecoder();
    const parser = new SseParser();
    try {
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        for (const data of parser.push(decoder.decode(value, { stream: true }))) this.deliver(data);
      }
    } catch {
      // stream aborted or dropped
    }
    if (this.closed) return;
    // The stream ended (the bridge closed a listener that fell behind, or restarted): calls
    // waiting for a reply on it cannot get one any more.
    for (const [id, p] of this.pending) {
      if (p.stream !== stream) continue;
      this.pending.delete(id);
      p.reject(BRIDGE_UNREACHABLE);
    }
    // A stream already replaced (dropped on a refusal) leaves the connection as its successor has it.
    if (this.stream !== stream) return;
    this.stream = null;
    this.streamLost();
  }

  private deliver(data: string): void {
    let message: BridgeEvent;
    try {
      message = JSON.parse(data) as BridgeEvent;
    } catch {
      return;
    }
    if (message.event === REPLY_EVENT) {
      const reply = message.payload as { id: string; ok: boolean; value?: unknown; error?: string; failure?: unknown };
      const p = this.pending.get(reply.id);
      if (!p) return;
      this.pending.delete(reply.id);
      if (reply.ok) {
        p.resolve(reply.value ?? null);
      } else {
        const failure = readFailure(reply.failure);
        p.reject(failure ? new CommandFailure(reply.error ?? '', failure) : (reply.error ?? ''));
      }
      return;
    }
    for (const handler of this.handlers.get(message.event) ?? []) {
      try {
        handler(message.payload);
      } catch (error) {
        console.error(`listener of ${message.event} failed`, error);
      }
    }
  }
}
