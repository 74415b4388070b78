// The settings window's sections: their groups, texts and search keywords, the search over them,
// and the section a request from elsewhere opens.

export type SectionId =
  | 'general'
  | 'appearance'
  | 'models'
  | 'agents'
  | 'permissions'
  | 'data'
  | 'usage'
  | 'desktop-general'
  | 'skills'
  | 'connectors'
  | 'shortcuts'
  | 'about';

export type GroupId = 'settings' | 'desktop' | 'customize' | 'about';

export interface Section {
  id: SectionId;
  group: GroupId;
  label: string;
  description: string;
  /** Dictionary keys whose texts the search also looks at. */
  keywords: readonly string[];
}

export const GROUPS: ReadonlyArray<{ id: GroupId; label: string }> = [
  { id: 'settings', label: 'settings' },
  { id: 'desktop', label: 'desktopApp' },
  { id: 'customize', label: 'customize' },
  { id: 'about', label: 'about' },
];

export const SECTIONS: readonly Section[] = [
  { id: 'general', group: 'settings', label: 'settingsSectionGeneral', description: 'settingsGeneralDescription', keywords: ['language', 'startupStatus', 'behavior'] },
  { id: 'appearance', group: 'settings', label: 'appearance', description: 'appearanceDescription', keywords: ['theme', 'themeMode', 'accentColor', 'light', 'dark', 'system'] },
  { id: 'models', group: 'settings', label: 'modelConfiguration', description: 'settingsProvidersDescription', keywords: ['models', 'cloudProviders'] },
  { id: 'agents', group: 'settings', label: 'settingsSectionAgents', description: 'settingsAgentsDescription', keywords: ['agentProfiles', 'newAgent'] },
  {
    id: 'permissions',
    group: 'settings',
    label: 'settingsSectionPermissions',
    description: 'settingsPermissionsDescription',
    keywords: ['workspaceTrust', 'toolWhitelist', 'defaultPermissionMode', 'permissions', 'settingsSectionPrivacy'],
  },
  { id: 'data', group: 'settings', label: 'settingsSectionData', description: 'settingsDataDescription', keywords: ['backup', 'vacuum', 'diagnostics', 'dataRetention', 'databaseSize', 'configFile'] },
  { id: 'usage', group: 'settings', label: 'settingsSectionUsage', description: 'settingsUsageDescription', keywords: ['usage', 'usageActivity'] },
  {
    id: 'desktop-general',
    group: 'desktop',
    label: 'settingsSectionGeneral',
    description: 'settingsDesktopDescription',
    keywords: ['systemTray', 'closeBehavior', 'activeWorkspace', 'workspaceFallbackLabel'],
  },
  { id: 'skills', group: 'customize', label: 'skills', description: 'skillsDescription', keywords: ['marketplace'] },
  { id: 'connectors', group: 'customize', label: 'integrations', description: 'integrationsDescription', keywords: ['mcpServers'] },
  { id: 'shortcuts', group: 'customize', label: 'keyboardShortcuts', description: 'settingsShortcutsDescription', keywords: ['shortcuts'] },
  { id: 'about', group: 'about', label: 'about', description: 'settingsAboutDescription', keywords: ['version', 'platform', 'checkUpdates', 'aboutZuv'] },
];

/** The sections whose label, description and keyword texts contain the search text (letter case ignored). */
export function matchingSections(search: string, t: (key: string) => string): Section[] {
  const needle = search.toLowerCase();
  return SECTIONS.filter((s) => [s.label, s.description, ...s.keywords].map((key) => t(key)).join(' ').toLowerCase().includes(needle));
}

/** The section a request opens: "privacy" means permissions, "source-control" general; none or unknown, general. */
export function requestedSection(request: string | null | undefined): SectionId {
  if (request === 'privacy') return 'permissions';
  if (request === 'source-control') return 'general';
  return SECTIONS.find((s) => s.id === request)?.id ?? 'general';
}

export const VERSION = '0.1.0';

/** The browser's platform string, or "unknown". */
export function platformName(): string {
  return (navigator as Navigator & { userAgentData?: { platform?: string } }).userAgentData?.platform || navigator.platform || 'unknown';
}

export const PERMISSION_MODES = ['ask', 'auto_accept', 'plan', 'auto', 'bypass'] as const;
export const PERMISSION_MODE_LABELS: Record<(typeof PERMISSION_MODES)[number], string> = {
  ask: 'permissionAsk',
  auto_accept: 'permissionAutoAccept',
  plan: 'permissionPlan',
  auto: 'permissionAuto',
  bypass: 'permissionBypass',
};

export const AGENT_ROLES = ['coder', 'orchestrator', 'reviewer', 'researcher', 'planner'] as const;

/**
 * The tools the whitelist offers: every built-in tool, then any other name already stored (a
 * connector's tool), each once.
 */
export function whitelistChoices(stored: readonly string[], builtIn: readonly string[]): string[] {
  return [...new Set([...builtIn, ...stored])];
}

/** A tool of a running MCP server as the whitelist reads it (from `mcp_list_tools`). */
export interface ServerTool {
  name: string;
  description?: string | null;
  server_id: string;
  server_name?: string | null;
  tool_key?: string | null;
}

/** One running MCP server's part of the whitelist: the entry for all its tools, then each tool. */
export interface ServerGroup {
  serverId: string;
  serverName: string;
  /** "mcp__<server>__*": every tool of this server, as approvals read the whitelist. */
  pattern: string;
  tools: Array<{ key: string; name: string; description: string }>;
}

/** A name as the native side writes it into an MCP tool's key: kept letters, digits and "_", "-" for the rest. */
export function sanitizeMcpName(name: string): string {
  const kept = Array.from(name.trim(), (c) => (/^[A-Za-z0-9_]$/.test(c) ? c : '-')).join('');
  return kept === '' ? 'unnamed' : kept;
}

/** The server-wide pattern of a tool's key: the key with the tool's own part replaced by "*". */
export function serverPatternOf(key: string, toolName: string): string {
  const own = sanitizeMcpName(toolName);
  if (key.endsWith(`__${own}`) && key.length > `mcp____${own}`.length) return `${key.slice(0, key.length - own.length)}*`;
  return `${key.slice(0, key.lastIndexOf('__') + 2)}*`;
}

/**
 * The running servers' tools, a group per server in the order of the servers' names, tools by
 * name. Tools without a key (an older native side) cannot be whitelisted and are left out.
 */
export function serverGroups(tools: readonly ServerTool[]): ServerGroup[] {
  const groups = new Map<string, ServerGroup>();
  for (const tool of tools) {
    const key = tool.tool_key;
    if (!key || !key.startsWith('mcp__')) continue;
    let group = groups.get(tool.server_id);
    if (!group) {
      group = { serverId: tool.server_id, serverName: tool.server_name || tool.server_id, pattern: serverPatternOf(key, tool.name), tools: [] };
      groups.set(tool.server_id, group);
    }
    group.tools.push({ key, name: tool.name, description: tool.description ?? '' });
  }
  const byName = (a: string, b: string) => a.localeCompare(b);
  for (const group of groups.values()) group.tools.sort((a, b) => byName(a.name, b.name));
  return [...groups.values()].sort((a, b) => byName(a.serverName, b.serverName));
}

/** Stored names that neither a built-in tool nor a running server's tool or pattern stands for. */
export function otherStoredNames(stored: readonly string[], builtIn: readonly string[], groups: readonly ServerGroup[]): string[] {
  const known = new Set<string>(builtIn);
  for (const g of groups) {
    known.add(g.pattern);
    for (const tool of g.tools) known.add(tool.key);
  }
  return [...new Set(stored)].filter((name) => !known.has(name));
}

/** The list with `name` ticked or not; names keep their order, a newly ticked one goes last. */
export function tickWhitelist(list: readonly string[], name: string, on: boolean): string[] {
  const rest = list.filter((n) => n !== name);
  return on ? [...rest, name] : rest;
}

export type CloseBehavior = 'minimize_to_tray' | 'quit' | 'ask';
