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

/** The list with `name` ticked or not; names keep their order, a newly ticked one goes last. */
export function tickWhitelist(list: readonly string[], name: string, on: boolean): string[] {
  const rest = list.filter((n) => n !== name);
  return on ? [...rest, name] : rest;
}

export type CloseBehavior = 'minimize_to_tray' | 'quit' | 'ask';
