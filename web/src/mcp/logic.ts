// The MCP panel's pure parts: the wizard form turned into the configuration the native side
// stores, the checks of a connection test, and the per-server activity log.
import type { McpServer, McpTool } from '../bridge/records';

export type { McpServer, McpTool } from '../bridge/records';

export type TransportKind = 'stdio' | 'http';

export interface WizardForm {
  name: string;
  kind: TransportKind;
  command: string;
  args: string;
  url: string;
  env: string;
  timeoutMs: string;
}

export const EMPTY_FORM: WizardForm = { name: '', kind: 'stdio', command: '', args: '', url: '', env: '', timeoutMs: '30000' };

export const DEFAULT_TIMEOUT_MS = 30000;
export const MIN_TIMEOUT_MS = 1000;

/** The ready-made example of the empty panel. */
export const EXAMPLE_FORM: WizardForm = {
  ...EMPTY_FORM,
  name: 'Filesystem tools',
  kind: 'stdio',
  command: 'npx',
  args: '-y @modelcontextprotocol/server-filesystem .',
};

export interface ServerConfig {
  id: string;
  name: string;
  transport: { kind: TransportKind };
  command: string | null;
  args: string[];
  env: Record<string, string>;
  url: string | null;
  enabled: true;
  timeout_ms: number;
}

/** Split at runs of white space; quotes mean nothing. */
export function splitArgs(text: string): string[] {
  return text.split(/\s+/).filter((piece) => piece !== '');
}

/**
 * One entry per non-empty trimmed line: "KEY=value" where "=" is not the first character (the
 * key trimmed, the value as typed), else the whole line as the key with an empty value. A later
 * line overrides an earlier one with the same key.
 */
export function parseEnv(text: string): Record<string, string> {
  const env: Record<string, string> = {};
  for (const raw of text.split(/\r?\n/)) {
    const line = raw.trim();
    if (line === '') continue;
    const at = line.indexOf('=');
    if (at > 0) env[line.slice(0, at).trim()] = line.slice(at + 1);
    else env[line] = '';
  }
  return env;
}

/** An entry that reads as 0 or not a number becomes the default; anything else is at least the minimum. */
export function timeoutOf(text: string): number {
  const value = Math.floor(Number(text.trim()));
  if (text.trim() === '' || !Number.isFinite(value) || value === 0) return DEFAULT_TIMEOUT_MS;
  return Math.max(MIN_TIMEOUT_MS, value);
}

export function buildConfig(form: WizardForm, id: string): ServerConfig {
  const command = form.command.trim();
  const url = form.url.trim();
  return {
    id,
    name: form.name.trim(),
    transport: { kind: form.kind },
    command: form.kind === 'stdio' && command !== '' ? command : null,
    args: splitArgs(form.args),
    env: parseEnv(form.env),
    url: form.kind === 'http' && url !== '' ? url : null,
    enabled: true,
    timeout_ms: timeoutOf(form.timeoutMs),
  };
}

export const savedServerId = (now: number = Date.now()) => `mcp-${now}`;
export const testServerId = (now: number = Date.now()) => `mcp-test-${now}`;

/** Any absolute URL, whatever its scheme. */
export function isAbsoluteUrl(text: string): boolean {
  try {
    new URL(text);
    return true;
  } catch {
    return false;
  }
}

/** The dictionary key of the first check a connection test fails, or null when it may run. */
export function testRefusal(form: WizardForm): string | null {
  if (form.name.trim() === '') return 'serverNameRequired';
  if (form.kind === 'stdio' && form.command.trim() === '') return 'commandRequired';
  if (form.kind === 'http' && !isAbsoluteUrl(form.url.trim())) return 'invalidHttpUrl';
  return null;
}

export const LOG_KEPT = 20;
export const LOG_SHOWN = 6;

function timeOfDay(at: Date): string {
  const two = (n: number) => String(n).padStart(2, '0');
  return `${two(at.getHours())}:${two(at.getMinutes())}:${two(at.getSeconds())}`;
}

/** The log with one line added ("time text"), keeping the newest lines only. */
export function appendLog(lines: readonly string[] | undefined, text: string, at: Date = new Date()): string[] {
  return [...(lines ?? []), `${timeOfDay(at)} ${text}`].slice(-LOG_KEPT);
}

export const isHttp = (server: Partial<Pick<McpServer, 'transport'>>) => server.transport?.kind === 'http';

/** What the details show as the server's target: the command line, or the URL. */
export function serverTarget(server: Partial<Pick<McpServer, 'transport' | 'url' | 'command' | 'args'>>): string {
  if (isHttp(server)) return server.url || 'http';
  return [server.command || 'stdio', ...(server.args ?? [])].join(' ');
}

/** A tool as listed: its display name, else "server / tool", with its description after " — ". */
export function toolLine(tool: Pick<McpTool, 'name' | 'description'> & { display_name?: string | null }, serverName: string): string {
  const title = tool.display_name || `${serverName} / ${tool.name}`;
  return tool.description ? `${title} — ${tool.description}` : title;
}
