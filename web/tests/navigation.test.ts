import { describe, expect, it } from 'vitest';
import { HISTORY_LIMIT, withoutSessions, type NavHistory } from '../src/state/navigation';
import { createUiStore, loadLayout } from '../src/state/store';
import { memoryStore } from './support/memoryStore';

function newStore() {
  const kv = memoryStore();
  return createUiStore(loadLayout(800, kv), kv);
}

/** Where the store stands: "page", "page:session" on a session or behind a tool page, "settings>page". */
function at(store: ReturnType<typeof newStore>): string {
  const s = store.getState();
  if (s.currentPage === 'settings') return `settings>${s.settingsReturnPage}`;
  return s.activeSessionId ? `${s.currentPage}:${s.activeSessionId}` : s.currentPage;
}

const back = (store: ReturnType<typeof newStore>) => store.getState().goBack();
const forward = (store: ReturnType<typeof newStore>) => store.getState().goForward();

describe('Back and Forward inside Kestrune', () => {
  it('retrace the pages visited, whichever way each was opened, and never go past either end', () => {
    const store = newStore();
    const s = store.getState;
    s().setPage('search');
    s().setPage('skills');
    s().setPage('integrations');
    s().setActiveSession('a');
    s().setPage('models');
    s().openSettings('privacy');
    const visited = ['welcome', 'search', 'skills', 'integrations', 'session:a', 'models:a', 'settings>models'];
    expect(s().navHistory.entries).toHaveLength(visited.length);
    for (let i = visited.length - 1; i >= 0; i--) {
      expect(at(store)).toBe(visited[i]);
      back(store);
    }
    // Nothing before the first page: Back stays there.
    expect(at(store)).toBe('welcome');
    expect(s().navHistory.index).toBe(0);
    for (const place of visited.slice(1)) {
      forward(store);
      expect(at(store)).toBe(place);
    }
    forward(store);
    expect(at(store)).toBe('settings>models');
  });

  it('a new page after Back drops the places ahead; the same page twice is one place', () => {
    const store = newStore();
    const s = store.getState;
    s().setPage('search');
    s().setPage('skills');
    s().setPage('skills');
    back(store);
    expect(at(store)).toBe('search');
    s().setPage('artifacts');
    expect(s().navHistory.entries.map((e) => e.page)).toEqual(['welcome', 'search', 'artifacts']);
    forward(store);
    expect(at(store)).toBe('artifacts');
  });

  it('going back to a tool page puts the dock away as opening it does; to a session keeps it for reloads', () => {
    const kv = memoryStore();
    const store = createUiStore(loadLayout(800, kv), kv);
    const s = store.getState;
    s().setPage('models');
    s().setActiveSession('b');
    s().setActiveBottomTab('terminal');
    expect(s().bottomDockExpanded).toBe(true);
    back(store);
    expect([at(store), s().bottomDockExpanded, kv.data.get('bottom.dock.collapsed')]).toEqual(['models', false, 'true']);
    forward(store);
    expect(at(store)).toBe('session:b');
  });

  it('a deleted session leaves the history; the tool page opened over it stays', () => {
    const h: NavHistory = {
      entries: [
        { page: 'welcome', sessionId: null, returnPage: 'welcome' },
        { page: 'session', sessionId: 'x', returnPage: 'session' },
        { page: 'models', sessionId: 'x', returnPage: 'models' },
        { page: 'settings', sessionId: 'x', returnPage: 'session' },
        { page: 'session', sessionId: 'y', returnPage: 'session' },
        { page: 'session', sessionId: 'x', returnPage: 'session' },
      ],
      index: 5,
    };
    const out = withoutSessions(h, ['x']);
    expect(out.entries.map((e) => `${e.page}:${e.sessionId ?? '-'}`)).toEqual(['welcome:-', 'models:-', 'session:y']);
    expect(out.index).toBe(2);
    const middle = withoutSessions({ ...h, index: 3 }, ['x']);
    expect(middle.index).toBe(1);
    expect(withoutSessions({ entries: [h.entries[1]], index: 0 }, ['x'])).toEqual({ entries: [{ page: 'welcome', sessionId: null, returnPage: 'welcome' }], index: 0 });
  });

  it('keeps at most its limit of places', () => {
    const store = newStore();
    for (let i = 0; i < HISTORY_LIMIT + 20; i++) store.getState().setActiveSession(`s${i}`);
    const h = store.getState().navHistory;
    expect(h.entries).toHaveLength(HISTORY_LIMIT);
    expect(h.index).toBe(HISTORY_LIMIT - 1);
    expect(h.entries[0].sessionId).toBe('s20');
  });
});
