import { describe, expect, it } from 'vitest';
import { translate } from '../src/i18n';
import { createUiStore, loadLayout } from '../src/state/store';
import { SECTIONS, matchingSections, requestedSection, tickWhitelist, whitelistChoices } from '../src/settings/sections';
import { memoryStore } from './support/memoryStore';

const ids = (search: string, code: 'en-US' | 'zh-CN' = 'en-US') => matchingSections(search, (key) => translate(key, undefined, code)).map((s) => s.id);

describe('settings window', () => {
  it('lists twelve sections in four groups, in order', () => {
    expect(SECTIONS.map((s) => s.id)).toEqual([
      'general', 'appearance', 'models', 'agents', 'permissions', 'data', 'usage', 'desktop-general', 'skills', 'connectors', 'shortcuts', 'about',
    ]);
    expect(new Set(SECTIONS.map((s) => s.group))).toEqual(new Set(['settings', 'desktop', 'customize', 'about']));
  });

  it.each([
    ['', SECTIONS.map((s) => s.id)],
    // keyword texts find a section whose label does not hold them
    ['tool whitelist', ['permissions']],
    ['TOOL WHITELIST', ['permissions']],
    ['privacy', ['permissions']],
    ['accent', ['appearance']],
    ['tray', ['desktop-general']],
    ['mcp servers', ['connectors']],
    ['about kestrune', ['about']],
    ['vacuum', ['data']],
    ['general', ['general', 'desktop-general']],
    ['nothing like this', []],
  ])('searching %j lists %j', (search, expected) => {
    expect(ids(search)).toEqual(expected);
  });

  it('searches the texts of the current language', () => {
    expect(ids('工具白名单', 'zh-CN')).toEqual(['permissions']);
    expect(ids('tool whitelist', 'zh-CN')).toEqual([]);
  });

  it.each([
    [null, 'general'],
    [undefined, 'general'],
    ['privacy', 'permissions'],
    ['source-control', 'general'],
    ['connectors', 'connectors'],
    ['desktop-general', 'desktop-general'],
    ['no-such-section', 'general'],
  ])('a request of %j opens %s', (request, expected) => {
    expect(requestedSection(request)).toBe(expected);
  });

  it.each([
    [[], ['file.read', 'file.write']],
    [['file.write'], ['file.read', 'file.write']],
    [['mcp__docs__search', 'file.read'], ['file.read', 'file.write', 'mcp__docs__search']],
  ])('stored %j offers %j', (stored, expected) => {
    expect(whitelistChoices(stored, ['file.read', 'file.write'])).toEqual(expected);
  });

  it.each([
    [['file.read'], 'file.write', true, ['file.read', 'file.write']],
    [['file.write', 'file.read'], 'file.write', false, ['file.read']],
    [['file.read'], 'file.read', true, ['file.read']],
    [[], 'shell.exec', false, []],
  ])('%j with %s ticked %s is %j', (list, name, on, expected) => {
    expect(tickWhitelist(list, name, on)).toEqual(expected);
  });
});

describe('opening the settings window', () => {
  const kv = memoryStore();

  it('keeps the page it came from and the section asked for', () => {
    const store = createUiStore(loadLayout(800, kv), kv);
    store.getState().setPage('models');
    store.getState().openSettings('privacy');
    expect(store.getState()).toMatchObject({ currentPage: 'settings', settingsReturnPage: 'models', settingsSection: 'privacy' });
    // Asked again while open, the return page stays the first one.
    store.getState().openSettings();
    expect(store.getState()).toMatchObject({ settingsReturnPage: 'models', settingsSection: 'privacy' });
    store.getState().requestSettingsSection(null);
    expect(store.getState().settingsSection).toBeNull();
  });
});
