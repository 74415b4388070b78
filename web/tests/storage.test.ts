import { describe, expect, it } from 'vitest';
import { KEYS, LEGACY_COPY, dockHeightLimits, migrateLegacyKeys, readClamped, readCloseChoice } from '../src/lib/storage';
import { createUiStore, loadLayout } from '../src/state/store';
import { memoryStore } from './support/memoryStore';

describe('legacy key copy', () => {
  it('copies every former key that has no new value, keeps the old keys and marks completion', () => {
    const old = Object.fromEntries(LEGACY_COPY.map(([o], i) => [o, `v${i}`]));
    const store = memoryStore({ ...old, 'kestrune.accent': 'green' });
    migrateLegacyKeys(store);
    LEGACY_COPY.forEach(([o, n], i) => {
      expect(store.getItem(o)).toBe(`v${i}`);
      expect(store.getItem(n)).toBe(n === 'kestrune.accent' ? 'green' : `v${i}`);
    });
    expect(store.getItem(KEYS.migration)).toBe('complete');
  });

  it('runs once: a key removed later is not restored from its former key', () => {
    const store = memoryStore({ 'zuv.theme': 'dark', 'zuv.gate.remember': 'true' });
    migrateLegacyKeys(store);
    expect(store.getItem('kestrune.theme')).toBe('dark');
    store.removeItem('kestrune.gate.remember');
    migrateLegacyKeys(store);
    expect(store.getItem('kestrune.gate.remember')).toBeNull();
  });

  it('a storage error ends the copy without the marker, so it runs again next time', () => {
    const store = memoryStore({ 'zuv.theme': 'dark', 'zuv.accent': 'rose' });
    store.failWrites = 'kestrune.accent';
    migrateLegacyKeys(store);
    expect(store.getItem('kestrune.theme')).toBe('dark');
    expect(store.getItem(KEYS.migration)).toBeNull();
    store.failWrites = false;
    migrateLegacyKeys(store);
    expect(store.getItem('kestrune.accent')).toBe('rose');
    expect(store.getItem(KEYS.migration)).toBe('complete');
  });
});

describe('layout numbers', () => {
  it.each([
    [null, 272],
    ['abc', 272],
    ['0', 272],
    ['1000', 420],
    ['100', 236],
    ['300', 300],
    ['', 272],
  ])('sidebar width %s reads as %d', (raw, expected) => {
    expect(readClamped(raw, 272, 236, 420)).toBe(expected);
  });

  it('reads stored layout with clamps and defaults', () => {
    const layout = loadLayout(
      800,
      memoryStore({ 'sidebar.width': '1000', 'inspector.width': '100', 'bottom.dock.height': '9999', 'inspector.activeTab': 'bogus' }),
    );
    expect(layout.sidebarWidth).toBe(420);
    expect(layout.inspectorWidth).toBe(340);
    expect(layout.bottomDockHeight).toBe(400);
    expect(layout.inspectorTab).toBe('files');
    expect(layout.inspectorCollapsed).toBe(true);
    // No stored dock state: neither flag set, the dock stays hidden.
    expect(layout.bottomPanelCollapsed).toBe(false);
    expect(layout.bottomDockExpanded).toBe(false);
  });

  it('dock height "0" reads as 30 % of the window; small windows keep at least 120', () => {
    expect(loadLayout(1000, memoryStore({ 'bottom.dock.height': '0' })).bottomDockHeight).toBe(300);
    expect(dockHeightLimits(200)).toEqual({ fallback: 60, min: 120, max: 120 });
    expect(loadLayout(200, memoryStore()).bottomDockHeight).toBe(120);
  });

  it('inspector width falls back to the width of the stored tab panel type', () => {
    const layout = loadLayout(800, memoryStore({ 'inspector.activeTab': 'diff', 'inspector.width.review': '600' }));
    expect(layout.inspectorPanelType).toBe('review');
    expect(layout.inspectorWidth).toBe(600);
  });
});

describe('close choice', () => {
  it.each([
    ['minimize_to_tray', 'minimize_to_tray', 'minimize_to_tray'],
    ['quit', 'quit', 'quit'],
    ['tray', 'minimize_to_tray', 'minimize_to_tray'],
    ['ask', null, null],
    ['garbage', null, null],
  ])('stored %s reads as %s', (raw, expected, after) => {
    const store = memoryStore({ [KEYS.closeBehavior]: raw });
    expect(readCloseChoice(store)).toBe(expected);
    expect(store.getItem(KEYS.closeBehavior)).toBe(after);
  });
});

describe('state store', () => {
  const make = (entries: Record<string, string> = {}) => {
    const kv = memoryStore(entries);
    return { kv, store: createUiStore(loadLayout(800, kv), kv) };
  };

  it('keeps only the last two toasts', () => {
    const { store } = make();
    for (const m of ['a', 'b', 'c']) store.getState().notify('error', m);
    expect(store.getState().toasts.map((t) => t.message)).toEqual(['b', 'c']);
  });

  it('session page without an open session shows welcome; tool pages collapse the dock', () => {
    const { store, kv } = make();
    store.getState().setPage('session');
    expect(store.getState().currentPage).toBe('welcome');
    store.getState().setPage('models');
    expect(store.getState().bottomPanelCollapsed).toBe(true);
    expect(kv.getItem('bottom.dock.collapsed')).toBe('true');
  });

  it('opening settings from settings keeps the first return page', () => {
    const { store } = make();
    store.getState().setPage('skills');
    store.getState().setPage('settings');
    store.getState().setPage('settings');
    expect(store.getState().settingsReturnPage).toBe('skills');
  });

  it('stores clamped widths', () => {
    const { store, kv } = make();
    store.getState().setSidebarWidth(5000);
    store.getState().setInspectorWidth(-4);
    expect(kv.getItem('sidebar.width')).toBe('420');
    expect(kv.getItem('inspector.width')).toBe('340');
  });

  it('takes the configured permission mode until the user chose one', () => {
    const { store } = make();
    store.getState().applyConfigDefaults({ defaults: { permission_mode: 'nonsense' } });
    expect(store.getState().permissionMode).toBe('ask');
    store.getState().applyConfigDefaults({ defaults: { permission_mode: 'plan' } });
    expect(store.getState().permissionMode).toBe('plan');
    store.getState().setPermissionMode('auto');
    store.getState().applyConfigDefaults({ defaults: { permission_mode: 'bypass' } });
    expect(store.getState().permissionMode).toBe('auto');
  });
});
