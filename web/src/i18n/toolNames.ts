// Tool names as a person reads them: the built-in tools by a label of the interface's language,
// an MCP tool ("mcp__<server>__<tool>") by its own name and its server's. Names the page does not
// know stay as they are.
import { hasText, translate } from './';

const BUILT_IN: Record<string, string> = {
  'file.read': 'toolName_fileRead',
  'file.write': 'toolName_fileWrite',
  'file.patch': 'toolName_filePatch',
  'file.list': 'toolName_fileList',
  'file.search': 'toolName_fileSearch',
  'file.stat': 'toolName_fileStat',
  'shell.exec': 'toolName_shellExec',
  'git.status': 'toolName_gitStatus',
  'git.diff': 'toolName_gitDiff',
  'git.checkpoint': 'toolName_gitCheckpoint',
  'media.image_describe': 'toolName_imageDescribe',
  'media.image_detect': 'toolName_imageDetect',
  'media.image_layout': 'toolName_imageLayout',
  'media.ocr': 'toolName_imageText',
  'media.asr': 'toolName_audioTranscript',
  'media.audio_event': 'toolName_audioEvents',
  'media.video_timeline': 'toolName_videoTimeline',
  'agent.delegate': 'toolName_delegate',
};

const MCP_PREFIX = 'mcp__';

/** The server and tool of an MCP tool's name; the server ends at the first "__". */
export function mcpToolParts(name: string): { server: string; tool: string } | null {
  if (!name.startsWith(MCP_PREFIX)) return null;
  const rest = name.slice(MCP_PREFIX.length);
  const at = rest.indexOf('__');
  if (at <= 0) return { server: '', tool: rest };
  return { server: rest.slice(0, at), tool: rest.slice(at + 2) };
}

// The media tools that only record what the model saw or heard; the lists of tools a user picks from leave them out.
const RECORDING_TOOLS = new Set(['media.image_detect', 'media.image_layout', 'media.ocr', 'media.asr', 'media.audio_event']);

/** The built-in tools' names as the store keeps them, in the order a list of them is shown. */
export const BUILT_IN_TOOLS: readonly string[] = Object.keys(BUILT_IN).filter((name) => !RECORDING_TOOLS.has(name));

export function isBuiltInTool(name: string): boolean {
  return name in BUILT_IN;
}

export function toolLabel(name: string): string {
  const key = BUILT_IN[name];
  if (key) return translate(key);
  const mcp = mcpToolParts(name);
  if (mcp) return mcp.server ? translate('toolName_mcp', { tool: mcp.tool, server: mcp.server }) : mcp.tool;
  return name;
}

/** An argument's name as a person reads it: the built-in tools' own in the interface's language, any other as the tool gave it. */
export function argumentLabel(name: string): string {
  const key = `toolArg_${name}`;
  return hasText(key) ? translate(key) : name;
}
