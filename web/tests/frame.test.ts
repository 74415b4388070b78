import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { clampZoom, neighbourSession } from '../src/frame/actions';
import { revealCircle } from '../src/frame/Appearance';
import { isLoadableAddress, pushAddress, stripTabs } from '../src/frame/Inspector';
import { toastKind, toastText } from '../src/frame/MainLayout';
import { tipPlace } from '../src/frame/PageTooltips';
import { fittedInspectorWidth, keyResize, pointerResize } from '../src/frame/resize';
import { TITLE_REFRESH_DELAY_MS, watchSessionEvent } from '../src/frame/SessionEventWatcher';
import { decodeSessionEvent } from '../src/bridge/sessionEvent';
import { useTurnRegistry } from '../src/state/turnRegistry';
import { TOAST_LIFETIME_MS, createUiStore, loadLayout } from '../src/state/store';
import { memoryStore } from './support/memoryStore';

describe('resize separators', () => {
  it.each([
    ['sidebar', 272, 'ArrowRight', false, 288],
    ['sidebar', 272, 'ArrowLeft', true, 236],
    ['sidebar', 410, 'ArrowRight', true, 420],
    ['sidebar', 300, 'Home', false, 236],
    ['sidebar', 300, 'End', false, 420],
    ['inspector', 440, 'ArrowLeft', false, 456],
    ['inspector', 440, 'ArrowRight', true, 400],
    ['inspector', 440, 'Home', false, 860],
    ['inspector', 440, 'End', false, 340],
    ['dock', 200, 'ArrowUp', false, 216],
    ['dock', 130, 'ArrowDown', true, 120],
    ['dock', 390, 'ArrowUp', true, 400],
    ['dock', 200, 'Home', false, 400],
    ['dock', 200, 'End', false, 120],
    ['sidebar', 300, 'Enter', false, null],
  ] as const)('%s at %d, %s shift=%s → %s', (target, size, key, shift, expected) => {
    expect(keyResize(target, size, key, shift, 800)).toBe(expected);
  });

  it('pointer positions clamp to the limits', () => {
    const win = { width: 1400, height: 900 };
    expect(pointerResize('sidebar', { x: 1000, y: 0 }, { left: 0, bottom: 0 }, win)).toBe(420);
    expect(pointerResize('sidebar', { x: 300, y: 0 }, { left: 0, bottom: 0 }, win)).toBe(300);
    expect(pointerResize('inspector', { x: 900, y: 0 }, { left: 0, bottom: 0 }, win)).toBe(500);
    expect(pointerResize('inspector', { x: 1300, y: 0 }, { left: 0, bottom: 0 }, win)).toBe(340);
    expect(pointerResize('dock', { x: 0, y: 100 }, { left: 0, bottom: 900 }, win)).toBe(450);
    expect(pointerResize('dock', { x: 0, y: 850 }, { left: 0, bottom: 900 }, win)).toBe(120);
  });

  it('stored layout numbers clamp or default', () => {
    const l = loadLayout(800, memoryStore({ 'sidebar.width': '1000', 'inspector.width': '100', 'bottom.dock.height': '5000' }));
    expect([l.sidebarWidth, l.inspectorWidth, l.bottomDockHeight]).toEqual([420, 340, 400]);
    const d = loadLayout(800, memoryStore({ 'sidebar.width': 'wide', 'bottom.dock.height': '0', 'inspector.width.review': '500', 'inspector.activeTab': 'diff' }));
    expect([d.sidebarWidth, d.inspectorWidth, d.bottomDockHeight, d.bottomDockExpanded, d.bottomPanelCollapsed]).toEqual([272, 500, 240, false, false]);
  });
});

describe('inspector frame', () => {
  it('shows the fixed tabs, then the current one when it is another', () => {
    expect(stripTabs('files')).toEqual(['git', 'terminal', 'browser', 'files', 'session']);
    expect(stripTabs('tasks')).toEqual(['git', 'terminal', 'browser', 'files', 'session', 'tasks']);
  });

  it.each([
    ['https://example.com', true],
    ['HTTP://EXAMPLE.COM', true],
    ['about:blank', false],
    ['javascript:alert(1)', false],
    ['file:///etc/passwd', false],
    ['http:/broken', false],
  ])('address %s loadable: %s', (address, expected) => {
    expect(isLoadableAddress(address)).toBe(expected);
  });

  // The app's own bridge (here at port 4317) is never framed: a page at its origin would run
  // with the bridge's cookie; other loopback ports and other hosts at that port load.
  it.each([
    ['http://127.0.0.1:4317/', false],
    ['http://localhost:4317/index.html', false],
    ['HTTP://LOCALHOST:4317', false],
    ['http://app.localhost:4317/', false],
    ['http://[::1]:4317/', false],
    ['http://127.0.0.2:4317/', false],
    ['http://127.0.0.1:4318/', true],
    ['http://127.0.0.1/', true],
    ['http://example.com:4317/', true],
    ['https://127.0.0.1:4317/', false],
  ])('address %s loadable beside the bridge at port 4317: %s', (address, expected) => {
    expect(isLoadableAddress(address, { protocol: 'http:', port: '4317' })).toBe(expected);
  });

  it('Enter appends after the current position; empty is about:blank', () => {
    const a = pushAddress(['about:blank'], 0, 'https://a.test');
    const b = pushAddress(a.history, a.index, 'https://b.test');
    expect(pushAddress(b.history, 1, '  ')).toEqual({ history: ['about:blank', 'https://a.test', 'about:blank'], index: 2 });
  });
});

describe('menus', () => {
  it.each([
    [[], null, 'previous', null],
    [['a', 'b', 'c'], null, 'previous', 'a'],
    [['a', 'b', 'c'], 'x', 'next', 'a'],
    [['a', 'b', 'c'], 'a', 'previous', 'b'],
    [['a', 'b', 'c'], 'a', 'next', null],
    [['a', 'b', 'c'], 'c', 'previous', null],
    [['a', 'b', 'c'], 'c', 'next', 'b'],
  ] as const)('list %j open %s %s → %s', (ids, current, direction, expected) => {
    expect(neighbourSession(ids, current, direction)).toBe(expected);
  });

  it('zoom stays within 75..150', () => {
    let z = 100;
    for (let i = 0; i < 6; i++) z = clampZoom(z + 10);
    expect(z).toBe(150);
    expect(clampZoom(60)).toBe(75);
  });

  it('theme reveal reaches the farthest corner', () => {
    const c = revealCircle({ x: 0, y: 0 }, 300, 400);
    expect(c.x).toBe(0);
    expect(c.r).toBeCloseTo(100 * Math.SQRT2);
    const mid = revealCircle({ x: 150, y: 200 }, 300, 400);
    expect([mid.x, mid.y]).toEqual([50, 50]);
    expect(mid.r).toBeCloseTo(100 / Math.SQRT2);
  });

  it('a doubled message shows once', () => {
    expect(toastText('boom: boom')).toBe('boom');
    expect(toastText('a: b')).toBe('a: b');
    expect(toastText('Failed')).toBe('Failed');
  });
});

describe('store operations', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('toasts: at most two, each gone after its lifetime', () => {
    const store = createUiStore(loadLayout(800, memoryStore()), memoryStore());
    store.getState().notify('error', 'one');
    vi.advanceTimersByTime(1000);
    store.getState().notify('error', 'two');
    store.getState().notify('success', 'three');
    expect(store.getState().toasts.map((t) => t.message)).toEqual(['two', 'three']);
    vi.advanceTimersByTime(TOAST_LIFETIME_MS);
    expect(store.getState().toasts).toEqual([]);
  });

  it('transcript view cycles; the dock tab expands the dock; agent mode returns to welcome', () => {
    const kv = memoryStore();
    const store = createUiStore(loadLayout(800, kv), kv);
    const s = () => store.getState();
    expect([s().transcriptView, s().bottomDockExpanded]).toEqual(['normal', false]);
    s().cycleTranscriptView();
    s().cycleTranscriptView();
    expect(s().transcriptView).toBe('summary');
    s().cycleTranscriptView();
    expect(s().transcriptView).toBe('normal');
    s().setActiveBottomTab('terminal');
    expect(s().bottomDockExpanded).toBe(true);
    expect(kv.data.has('bottom.dock.collapsed')).toBe(false);
    s().setActiveSession('s1');
    s().setAgentMode('dev');
    expect([s().agentMode, s().activeSessionId, s().currentPage, kv.data.get('kestrune.agentMode')]).toEqual(['dev', null, 'welcome', 'dev']);
    s().setCollaborationPoolId('');
    expect(kv.data.has('kestrune.collaborationPoolId')).toBe(false);
  });

  it('opening a tool page collapses the dock', () => {
    const kv = memoryStore({ 'bottom.dock.collapsed': 'false' });
    const store = createUiStore(loadLayout(800, kv), kv);
    expect(store.getState().bottomDockExpanded).toBe(true);
    store.getState().setPage('models');
    expect([store.getState().bottomDockExpanded, kv.data.get('bottom.dock.collapsed')]).toEqual([false, 'true']);
  });
});

describe('session-event watcher', () => {
  beforeEach(() => useTurnRegistry.setState({ runningTurns: {} }));

  it('marks running turns and schedules the late session-list refresh', () => {
    const scheduled: number[] = [];
    const schedule = (_fn: () => void, ms: number) => void scheduled.push(ms);
    // Payloads as the bridge delivers them: the decoder drops the one without a session.
    const watch = (raw: unknown) => {
      const event = decodeSessionEvent(raw);
      if (event) watchSessionEvent(event, schedule);
    };
    watch({ type: 'turn_started', session_id: 's1', turn_id: 't1' });
    expect(useTurnRegistry.getState().runningTurns.s1).toMatchObject({ turnId: 't1', title: '' });
    watch({ type: 'turn_started', turn_id: 't2' });
    expect(Object.keys(useTurnRegistry.getState().runningTurns)).toEqual(['s1']);
    watch({ type: 'turn_failed', session_id: 's1' });
    expect(useTurnRegistry.getState().runningTurns).toEqual({});
    expect(scheduled).toEqual([]);
    watch({ type: 'turn_completed', session_id: 's1' });
    expect(scheduled).toEqual([TITLE_REFRESH_DELAY_MS]);
  });
});

describe('the inspector beside the page', () => {
  it.each([
    // stored, window, sidebar → shown
    [440, 1440, 272, 440], // room enough: the stored width
    [860, 1680, 272, 860],
    [860, 1280, 272, 648], // the page keeps 360 px
    [440, 700, 0, 340], // 700×500 with the sidebar in its drawer: Send stays beside the inspector
    [440, 900, 0, 440],
    [440, 600, 0, 300], // below that the inspector goes no narrower than 300
    [340, 1440, 420, 340],
  ])('stored %i in a %i px window beside a %i px sidebar shows %i', (stored, windowWidth, sidebar, shown) => {
    expect(fittedInspectorWidth(stored, windowWidth, sidebar)).toBe(shown);
  });
});

describe('toasts and tooltips', () => {
  it.each([
    ['success', 'success'],
    ['info', 'info'],
    ['error', 'error'],
    ['warning', 'error'],
    ['', 'error'],
  ])('a toast of type "%s" is shown as %s', (type, kind) => {
    expect(toastKind(type)).toBe(kind);
  });

  it.each([
    // below the element when there is room, else above; kept 8 px inside the window
    [{ left: 600, top: 4, bottom: 36, width: 40 }, { width: 60, height: 24 }, { left: 590, top: 42, below: true }],
    [{ left: 600, top: 660, bottom: 690, width: 40 }, { width: 60, height: 24 }, { left: 590, top: 630, below: false }],
    [{ left: 670, top: 4, bottom: 36, width: 28 }, { width: 120, height: 24 }, { left: 552, top: 42, below: true }],
    [{ left: 0, top: 4, bottom: 36, width: 20 }, { width: 120, height: 24 }, { left: 8, top: 42, below: true }],
  ])('a tooltip for %j of size %j goes to %j', (rect, size, place) => {
    expect(tipPlace(rect, size, { width: 680, height: 700 })).toEqual(place);
  });
});
