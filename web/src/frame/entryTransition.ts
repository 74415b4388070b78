// The hand-over from the lock screen to the main layout: the window grows to its main size while
// the form's logo flies to the main layout's brand mark, then the layout is revealed. The phases
// are marked on the document element, so styles can follow them:
//   lock screen:  "preparing" → "flying" → "landing" → "revealing"
//   main layout:  "entering" → "reveal" → (no mark)
// Only the small flying logo moves; the other parts are switched by the marks (entry.css).
import { hasNativeWindow } from '../lib/dialog';
import { frameApi } from './api';

export const ENTRY_ATTRIBUTE = 'data-kestrune-entry';
export type EntryMark = 'preparing' | 'flying' | 'landing' | 'revealing' | 'entering' | 'reveal';

export const FLIGHT_MS = 5200;
/** How long after its planned end a flight that never reports its end is taken as over. */
export const FLIGHT_GRACE_MS = 600;
export const LANDING_MS = 90;
export const REDUCED_MOTION_REVEAL_MS = 220;
/** The window counts as grown at this width; the wait for it lasts at most WINDOW_WAIT_MS. */
export const GROWN_WINDOW_WIDTH = 1100;
export const WINDOW_WAIT_MS = 600;
/** The outline leaves the main layout this long after two frames of it; the marks go at the latest after REVEAL_LIMIT_MS. */
export const REVEAL_DELAY_MS = 140;
export const REVEAL_LIMIT_MS = 4000;
export const PEAK_SCALE = { min: 3.6, max: 6 };
/**
 * Every wait of the hand-over has a limit, after which it goes on without the animation: a page
 * the machine cannot give frames to (a loaded machine, a window out of sight) opens all the same.
 *   FRAME_LIMIT_MS  one animation frame;
 *   READY_LIMIT_MS  the fonts and the logo's images;
 *   SLOW_FRAME_MS   frames further apart than this before the flight (four a second): the flight
 *                   would crawl and hold the page, so the layout is shown without it;
 *   STALL_MS        no frame for this long during the flight: it is cut short and the logo lands.
 */
export const FRAME_LIMIT_MS = 300;
export const READY_LIMIT_MS = 1000;
export const SLOW_FRAME_MS = 250;
export const STALL_MS = 1000;

/** Where the flying logo lands: the main layout's brand mark (in the title bar, on every width). */
export const LANDING_SELECTOR = '[data-testid=titlebar] .brand-mark';

export function setEntryMark(mark: EntryMark | null): void {
  if (mark) document.documentElement.setAttribute(ENTRY_ATTRIBUTE, mark);
  else document.documentElement.removeAttribute(ENTRY_ATTRIBUTE);
}

export function entryMark(): string | null {
  return document.documentElement.getAttribute(ENTRY_ATTRIBUTE);
}

export interface Box {
  left: number;
  top: number;
  width: number;
  height: number;
}

export interface FlightFrame {
  offset: number;
  /** Translation of the logo's centre from where it started, in pixels. */
  x: number;
  y: number;
  scale: number;
  /** Degrees. */
  rotate: number;
}

const centre = (b: Box) => ({ x: b.left + b.width / 2, y: b.top + b.height / 2 });

/** The largest size on the way: a quarter of the smaller window side, kept within 3.6 to 6 times the logo. */
export function peakScale(from: Box, viewport: { width: number; height: number }): number {
  const wanted = from.width > 0 ? Math.min(viewport.width, viewport.height) / 4 / from.width : PEAK_SCALE.max;
  return Math.min(PEAK_SCALE.max, Math.max(PEAK_SCALE.min, wanted));
}

/**
 * The flight from the form's logo to the landing mark, sampled in `steps` frames: a curve bowed
 * towards the top of the window, growing to its peak half-way and shrinking to the mark's size,
 * tilting towards where it heads and level again on landing.
 */
export function flightFrames(from: Box, to: Box, viewport: { width: number; height: number }, steps = 32): FlightFrame[] {
  const a = centre(from);
  const b = centre(to);
  // The control point: above the start and level with the middle of the way, so the logo first
  // rises, then sweeps over onto the mark, staying inside the window while it is large.
  const c = { x: a.x, y: a.y - (a.y - b.y) * 0.35 };
  const endScale = from.width > 0 ? to.width / from.width : 1;
  const peak = peakScale(from, viewport);
  const base = (t: number) => 1 + (endScale - 1) * t;
  const lift = peak - base(0.5);
  const tilt = b.x < a.x ? -14 : 14;
  const frames: FlightFrame[] = [];
  for (let i = 0; i <= steps; i++) {
    const t = i / steps;
    const u = 1 - t;
    const x = u * u * a.x + 2 * u * t * c.x + t * t * b.x;
    const y = u * u * a.y + 2 * u * t * c.y + t * t * b.y;
    const bump = Math.sin(Math.PI * t);
    frames.push({ offset: t, x: x - a.x, y: y - a.y, scale: base(t) + lift * bump, rotate: tilt * bump });
  }
  return frames;
}

/**
 * The next animation frame, or `limitMs` without one: resolves to whether the frame came (a
 * frame that comes later is let go).
 */
export function frameWithin(limitMs: number): Promise<boolean> {
  return new Promise((resolve) => {
    let settled = false;
    const timer = setTimeout(() => {
      if (settled) return;
      settled = true;
      cancelAnimationFrame(frame);
      resolve(false);
    }, limitMs);
    const frame = requestAnimationFrame(() => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      resolve(true);
    });
  });
}

/** `promise`, or `limitMs` without it: resolves to whether it settled in time. */
export function settledWithin(promise: Promise<unknown>, limitMs: number): Promise<boolean> {
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve(false), limitMs);
    promise.then(
      () => (clearTimeout(timer), resolve(true)),
      () => (clearTimeout(timer), resolve(true)),
    );
  });
}

function sleep(ms: number, timers: Set<ReturnType<typeof setTimeout>>): Promise<void> {
  return new Promise((resolve) => {
    const id = setTimeout(() => {
      timers.delete(id);
      resolve();
    }, ms);
    timers.add(id);
  });
}

function boxOf(el: Element | null): Box | null {
  if (!el) return null;
  const r = el.getBoundingClientRect();
  return r.width > 0 ? { left: r.left, top: r.top, width: r.width, height: r.height } : null;
}

export function prefersReducedMotion(): boolean {
  return window.matchMedia?.('(prefers-reduced-motion: reduce)').matches ?? false;
}

/**
 * One run of the hand-over, owned by the lock screen. `start(logo, enter)` runs the steps and
 * calls `enter` once at the end; `dispose()` (the lock screen unmounting) stops whatever is
 * left, removes the marks but a revealing one, and lets the window leave flight mode.
 */
export class EntryTransition {
  private running = false;
  private disposed = false;
  private readonly timers = new Set<ReturnType<typeof setTimeout>>();
  private ghost: HTMLElement | null = null;
  private animation: Animation | null = null;

  get active(): boolean {
    return this.running;
  }

  async start(logo: HTMLElement | null, enter: () => void): Promise<void> {
    if (this.running || this.disposed) return;
    this.running = true;
    const live = () => !this.disposed;
    setEntryMark('preparing');
    // The form says Kestrune is opening before the window grows: the window shows the page's last
    // frame until it has drawn at the new size, and that frame should be the one saying so.
    if (await frameWithin(FRAME_LIMIT_MS)) await frameWithin(FRAME_LIMIT_MS);
    if (!live()) return;
    void frameApi.setFlightMode(true);

    // The native window grows towards its main size; wait a little for it.
    const native = hasNativeWindow();
    if ((await settledWithin(native, READY_LIMIT_MS)) && (await native)) {
      const end = performance.now() + WINDOW_WAIT_MS;
      while (live() && window.innerWidth < GROWN_WINDOW_WIDTH && performance.now() < end) {
        await frameWithin(Math.max(1, Math.min(FRAME_LIMIT_MS, end - performance.now())));
      }
    }
    if (!live()) return;

    const images = logo ? Array.from(logo.querySelectorAll('img')) : [];
    await settledWithin(Promise.all([document.fonts?.ready, ...images.map((img) => img.decode())]), READY_LIMIT_MS);
    if (!live()) return;
    // Two frames, and how far apart they come: a page that gets no frames, or gets them slowly,
    // is shown without the flight (the first frame at the new size is a slow one anywhere).
    const first = await frameWithin(FRAME_LIMIT_MS);
    const before = performance.now();
    const smooth = first && (await frameWithin(FRAME_LIMIT_MS)) && performance.now() - before <= SLOW_FRAME_MS;
    if (!live()) return;

    const from = boxOf(logo);
    const to = boxOf(document.querySelector(LANDING_SELECTOR));
    if (!logo || !from || !to) {
      setEntryMark(null);
      void frameApi.setFlightMode(false);
      return enter();
    }

    if (prefersReducedMotion() || !smooth) {
      setEntryMark('revealing');
      if (smooth) await sleep(REDUCED_MOTION_REVEAL_MS, this.timers);
      if (live()) await this.enterOnceDrawn(enter);
      return;
    }

    setEntryMark('flying');
    const finished = this.fly(logo, from, to);
    let landed = false;
    void finished.then(() => (landed = true));
    const limit = sleep(FLIGHT_MS + FLIGHT_GRACE_MS, this.timers).then(() => (landed = true));
    // The flight goes on while frames come; a stall lands the logo at once.
    while (live() && !landed) {
      if (!(await Promise.race([frameWithin(STALL_MS), finished.then(() => true), limit.then(() => true)]))) break;
    }
    this.animation?.finish();
    if (!live()) return;
    setEntryMark('landing');
    await sleep(LANDING_MS, this.timers);
    if (!live()) return;
    setEntryMark('revealing');
    await this.enterOnceDrawn(enter);
  }

  /**
   * Hands over once a frame with the layout's outline and its words has been drawn: building the
   * main layout holds the page for as long as it takes, and the window shows the last frame drawn
   * meanwhile.
   */
  private async enterOnceDrawn(enter: () => void): Promise<void> {
    if (await frameWithin(FRAME_LIMIT_MS)) await frameWithin(FRAME_LIMIT_MS);
    if (!this.disposed) enter();
  }

  /** A copy of the logo flies above everything; the form's own logo waits hidden. */
  private fly(logo: HTMLElement, from: Box, to: Box): Promise<void> {
    const ghost = logo.cloneNode(true) as HTMLElement;
    ghost.classList.add('entry-flight');
    ghost.setAttribute('aria-hidden', 'true');
    ghost.removeAttribute('data-testid');
    Object.assign(ghost.style, {
      position: 'fixed',
      left: `${from.left}px`,
      top: `${from.top}px`,
      width: `${from.width}px`,
      height: `${from.height}px`,
      margin: '0',
      zIndex: '1000',
      pointerEvents: 'none',
      transformOrigin: '50% 50%',
    });
    document.body.appendChild(ghost);
    this.ghost = ghost;
    const frames = flightFrames(from, to, { width: window.innerWidth, height: window.innerHeight }).map((f) => ({
      offset: f.offset,
      transform: `translate(${f.x}px, ${f.y}px) rotate(${f.rotate}deg) scale(${f.scale})`,
    }));
    try {
      this.animation = ghost.animate(frames, { duration: FLIGHT_MS, easing: 'cubic-bezier(.45, 0, .2, 1)', fill: 'forwards' });
      return this.animation.finished.then(
        () => undefined,
        () => undefined,
      );
    } catch {
      // No animation support: the grace timer ends the flight.
      return new Promise(() => undefined);
    }
  }

  dispose(): void {
    this.disposed = true;
    this.running = false;
    for (const id of this.timers) clearTimeout(id);
    this.timers.clear();
    this.animation?.cancel();
    this.animation = null;
    this.ghost?.remove();
    this.ghost = null;
    if (entryMark() !== 'revealing') setEntryMark(null);
    void frameApi.setFlightMode(false);
  }
}

/**
 * The main layout's part of the hand-over, when the lock screen handed over with its transition
 * running: the layout is built and drawn under the outline ("entering"); two frames and a moment
 * later the outline is taken away ("reveal"), and two frames after that the marks are dropped (at
 * the latest after REVEAL_LIMIT_MS, as a window out of sight draws no frames). Returns the
 * clean-up for the layout's unmount.
 */
export function revealMainLayout(): () => void {
  if (entryMark() !== 'revealing') return () => undefined;
  setEntryMark('entering');
  let frame = 0;
  let delay: ReturnType<typeof setTimeout> | undefined;
  let done = false;
  const finish = () => {
    if (done) return;
    done = true;
    cancelAnimationFrame(frame);
    clearTimeout(delay);
    clearTimeout(limit);
    clearTimeout(frameLimit);
    const mark = entryMark();
    if (mark === 'entering' || mark === 'reveal') setEntryMark(null);
  };
  const limit = setTimeout(finish, REVEAL_LIMIT_MS);
  // Two frames, each waited for at most FRAME_LIMIT_MS.
  let frameLimit: ReturnType<typeof setTimeout> | undefined;
  const oneFrame = (then: () => void) => {
    let ran = false;
    const run = () => {
      if (ran || done) return;
      ran = true;
      clearTimeout(frameLimit);
      cancelAnimationFrame(frame);
      then();
    };
    frame = requestAnimationFrame(run);
    frameLimit = setTimeout(run, FRAME_LIMIT_MS);
  };
  const afterTwoFrames = (then: () => void) => oneFrame(() => oneFrame(then));
  afterTwoFrames(() => {
    delay = setTimeout(() => {
      setEntryMark('reveal');
      afterTwoFrames(finish);
    }, REVEAL_DELAY_MS);
  });
  return finish;
}
