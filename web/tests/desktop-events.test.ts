import { beforeEach, describe, expect, it } from 'vitest';
import { handleMenuEvent, handleTrayNavigate } from '../src/frame/MainLayout';
import { getUiStore, initUiStore } from '../src/state/store';

describe('desktop events', () => {
  beforeEach(() => {
    initUiStore();
  });

  it('tray navigation opens a session or returns to a new chat; other payloads are ignored', () => {
    handleTrayNavigate({ action: 'open_session', session_id: 's-1' });
    expect(getUiStore().getState().activeSessionId).toBe('s-1');
    expect(getUiStore().getState().currentPage).toBe('session');
    handleTrayNavigate({ action: 'open_session' });
    handleTrayNavigate(null);
    handleTrayNavigate({ action: 'explode', session_id: 's-2' });
    expect(getUiStore().getState().activeSessionId).toBe('s-1');
    handleTrayNavigate({ action: 'new_chat' });
    expect(getUiStore().getState().activeSessionId).toBeNull();
    expect(getUiStore().getState().currentPage).toBe('welcome');
  });

  it('menu items change the frame; unknown ids do nothing', () => {
    const before = getUiStore().getState();
    handleMenuEvent('toggle_sidebar');
    expect(getUiStore().getState().sidebarCollapsed).toBe(!before.sidebarCollapsed);
    handleMenuEvent('preferences');
    expect(getUiStore().getState().currentPage).toBe('settings');
    handleMenuEvent('cmd_palette');
    expect(getUiStore().getState().commandPaletteOpen).toBe(true);
    handleMenuEvent('no_such_item');
    handleMenuEvent(42);
    expect(getUiStore().getState().currentPage).toBe('settings');
    handleMenuEvent('new_session');
    const s = getUiStore().getState();
    expect(s.currentPage).toBe('welcome');
    expect(s.newTaskSignal).toBe(1);
    expect(s.toasts.map((t) => t.message)).toEqual(['selectFolderFirst']);
  });
});
