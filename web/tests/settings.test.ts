import { describe, expect, it } from 'vitest';
import { translate } from '../src/i18n';
import { createUiStore, loadLayout } from '../src/state/store';
import { SECTIONS, matchingSections, otherStoredNames, requestedSection, sanitizeMcpName, serverGroups, serverPatternOf, tickWhitelist, whitelistChoices } from '../src/settings/sections';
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

describe('MCP tools on the whitelist', () => {
  it.each([
    ['echo', 'echo'],
    ['read file', 'read-file'],
    ['  Every thing ', 'Every-thing'],
    ['get-sum', 'get-sum'],
    ['日本', '--'],
    ['   ', 'unnamed'],
  ])('"%s" is written into a key as "%s"', (name, sanitized) => {
    expect(sanitizeMcpName(name)).toBe(sanitized);
  });

  it.each([
    ['mcp__Notes__echo', 'echo', 'mcp__Notes__*'],
    ['mcp__Notes__read-file', 'read file', 'mcp__Notes__*'],
    // a server whose own name holds "__" keeps it whole
    ['mcp__a__b__echo', 'echo', 'mcp__a__b__*'],
    ['mcp__Every-thing__get-sum', 'get-sum', 'mcp__Every-thing__*'],
  ])('the tool %s (%s) stands in %s', (key, name, pattern) => {
    expect(serverPatternOf(key, name)).toBe(pattern);
  });

  it('groups the running servers by name, their tools by name, and leaves out tools without a key', () => {
    const groups = serverGroups([
      { name: 'zeta', server_id: 's2', server_name: 'Zed', tool_key: 'mcp__Zed__zeta', description: 'Z' },
      { name: 'beta', server_id: 's1', server_name: 'Alpha', tool_key: 'mcp__Alpha__beta' },
      { name: 'alpha', server_id: 's1', server_name: 'Alpha', tool_key: 'mcp__Alpha__alpha', description: null },
      { name: 'old', server_id: 's3', server_name: 'Old' },
    ]);
    expect(groups).toEqual([
      { serverId: 's1', serverName: 'Alpha', pattern: 'mcp__Alpha__*', tools: [{ key: 'mcp__Alpha__alpha', name: 'alpha', description: '' }, { key: 'mcp__Alpha__beta', name: 'beta', description: '' }] },
      { serverId: 's2', serverName: 'Zed', pattern: 'mcp__Zed__*', tools: [{ key: 'mcp__Zed__zeta', name: 'zeta', description: 'Z' }] },
    ]);
    // What the store holds beyond those stays offered by itself.
    expect(otherStoredNames(['file.read', 'mcp__Alpha__*', 'mcp__Zed__zeta', 'mcp__docs__search', 'mcp__docs__search'], ['file.read'], groups)).toEqual(['mcp__docs__search']);
  });
});
