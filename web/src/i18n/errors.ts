// An error from a call as the sentence a person reads: the native side's own text, or, when the
// call never reached it, a sentence in the interface's language instead of a transport message.
// The native texts stay as the native side words them (stored rows, logs and peers rely on
// them); the page recognises them here, in one table, and tells them in the interface's language.
import { BRIDGE_UNREACHABLE, CommandFailure } from '../bridge';
import { translate } from './';

/** A native text's pattern, the key of its sentence, and the parts of the text the sentence shows. */
type Known = readonly [RegExp, string, ((m: RegExpExecArray) => Record<string, string>)?];

const path = (m: RegExpExecArray) => ({ path: m[1].trim() });
const folder = (m: RegExpExecArray) => ({ folder: m[1] });
const lineColumn = (m: RegExpExecArray) => ({ line: m[1], column: m[2] });
const serverName = (m: RegExpExecArray) => ({ name: m[1] });

const KNOWN: ReadonlyArray<Known> = [
  // Folders Kestrune does not open as a project, each with its reason.
  [/^Kestrune does not open your home folder as a project/, 'folderHomeRefused'],
  [/^Kestrune does not open (.+) as a project: it holds every folder of the system$/, 'folderRefusedRoot', folder],
  [/^Kestrune does not open (.+) as a project: it holds your home folder/, 'folderRefusedHoldsHome', folder],
  [/^Kestrune does not open (.+) as a project: it holds keys or credentials$/, 'folderRefusedKeys', folder],
  [/^Kestrune does not open (.+) as a project: it is a system folder$/, 'folderRefusedSystem', folder],
  [/^Kestrune does not open (.+) as a project: it holds Kestrune's own data$/, 'folderRefusedOwnData', folder],
  [/^Kestrune does not open (.+) as a project: it is not a full path$/, 'folderRefusedRelative', folder],
  [/^Kestrune does not open (.+) as a project: the folder does not exist$/, 'folderRefusedMissing', folder],
  [/^Kestrune does not open (.+) as a project: it is not a folder$/, 'folderRefusedNotFolder', folder],
  // Folders the local models are not moved to, each with its reason.
  [/^Kestrune does not keep local models in your home folder/, 'storageHomeRefused'],
  [/^Kestrune does not keep local models in (.+): it holds every folder of the system$/, 'storageRefusedRoot', folder],
  [/^Kestrune does not keep local models in (.+): it holds your home folder/, 'storageRefusedHoldsHome', folder],
  [/^Kestrune does not keep local models in (.+): it holds keys or credentials$/, 'storageRefusedKeys', folder],
  [/^Kestrune does not keep local models in (.+): it is a system folder$/, 'storageRefusedSystem', folder],
  [/^Kestrune does not keep local models in (.+): it holds Kestrune's own data$/, 'storageRefusedOwnData', folder],
  [/^Kestrune does not keep local models in (.+): it is not a full path$/, 'folderRefusedRelative', folder],
  [/^Kestrune does not keep local models in (.+): the folder cannot be reached$/, 'storageRefusedUnreachable', folder],
  [/^Kestrune does not keep local models in (.+): it is not a folder$/, 'folderRefusedNotFolder', folder],
  // A folder the picker cannot list.
  [/^Kestrune does not list (.+): it is not a full path$/, 'folderRefusedRelative', folder],
  [/^(.+) is ([\d.]+) MiB, larger than the (\d+) MiB the editor opens$/s, 'fileTooLargeForEditor', (m) => ({ file: m[1], size: m[2], limit: m[3] })],
  // Saved API keys whose encryption key is in a desktop keyring that is away for now.
  [/the credential key is kept by the desktop keyring, which is locked/, 'keyringLocked'],
  [/the credential key is kept by the desktop keyring, which is not available/, 'keyringUnavailable'],
  [/^workspace root path is empty/, 'folderPathEmpty'],
  [/^session is busy/, 'sessionBusy'],
  // An answer cut off by Kestrune quitting, or found cut off at the next start.
  [/^turn interrupted: Kestrune (?:is quitting|stopped before the turn ended)$/, 'answerInterruptedByQuit'],
  [/^no model available/, 'noModelAvailable'],
  [/^selected model not found$/, 'selectedModelGone'],
  // Attachments the store will not take in.
  [/^artifact is empty/, 'attachmentEmpty'],
  [/^artifact path is not a regular file/, 'attachmentNotFile'],
  [/^artifact exceeds the 25 MiB limit/, 'attachmentTooLarge'],
  [/^compressed archives are not accepted/, 'attachmentArchive'],
  // A capability probe the model did not pass.
  [/^model probe failed/, 'probeFailedText'],
  // What a tool call answers when it did not run or failed.
  [/^tool call rejected by user$/, 'toolRejected'],
  [/^(?:execution )?cancelled$/, 'toolCancelled'],
  [/^not a file: (.*)$/s, 'toolNotAFile', path],
  [/^not a directory: (.*)$/s, 'toolNotAFolder', path],
  [/^parent is not a directory: (.*)$/s, 'toolNotAFolder', path],
  [/^path outside workspace: (.*)$/s, 'toolOutsideWorkspace', path],
  [/^protected folder is off-limits to agents: (.*)$/s, 'toolProtectedFolder', path],
  [/^VCS internals are off-limits/, 'toolVcsInternals'],
  [/^no workspace configured/, 'toolNoWorkspace'],
  [/^old_text not found in file/, 'toolPatchConflict'],
  [/^failed to write: target is a directory/, 'toolTargetIsFolder'],
  [/^file too large/, 'toolFileTooLarge'],
  [/^file is larger than/, 'toolFileTooLarge'],
  [/^failed to read file: stream did not contain valid UTF-8/, 'toolNotText'],
  [/^(?:path not found: |failed to read file: |stat failed: )?No such file or directory/, 'toolNotFound'],
  [/^failed to read file: /, 'toolReadFailed'],
  [/^empty command$/, 'toolEmptyCommand'],
  [/^command timed out after (\d+)ms/, 'toolTimedOut', (m) => ({ seconds: String(Math.max(1, Math.round(Number(m[1]) / 1000))) })],
  [/^dangerous command pattern detected: (.*)$/s, 'toolDangerousCommand', (m) => ({ pattern: m[1].trim() })],
  [/^failed to spawn command/, 'toolSpawnFailed'],
  // What git says when a push, a pull or a commit does not go through.
  [/No configured push destination|has no upstream branch|no tracking information|does not appear to be a git repository/, 'gitNoRemote'],
  [/\[rejected\]|non-fast-forward|\(fetch first\)/, 'gitRejected'],
  [/Authentication failed|could not read Username|Permission denied \(publickey\)/, 'gitAuthFailed'],
  [/Could not resolve host|Failed to connect to|unable to access/, 'gitUnreachable'],
  [/nothing to commit|no changes added to commit/, 'gitNothingToCommit'],
  [/Please tell me who you are|unable to auto-detect email address/, 'gitNoIdentity', () => ({ nameKey: 'user.name', emailKey: 'user.email' })],
  [/CONFLICT|Merge conflict|unmerged files|not possible because you have unmerged/, 'gitConflict'],
  [/would be overwritten by (?:checkout|merge)/, 'gitLocalChanges'],
  // A model list answer too large to be one.
  [/^remote model list failed: (.+): the answer is larger than (\d+) MiB/s, 'remoteListTooLarge', (m) => ({ url: m[1], limit: m[2] })],
  // MCP files that give no server, by either import.
  [/^The MCP configuration is not valid JSON: line (\d+), column (\d+) starts a comment/, 'mcpJsonComment', lineColumn],
  [/^The MCP configuration is not valid JSON: line (\d+), column (\d+) has a comma before a closing bracket/, 'mcpJsonTrailingComma', lineColumn],
  [/^The MCP configuration is not valid JSON: .* at line (\d+), column (\d+)\.$/s, 'mcpJsonSyntax', lineColumn],
  [/^The MCP configuration lists its servers under "(.+)", as (.+) writes them;/, 'mcpOtherForm', (m) => ({ found: m[1], form: m[2] })],
  [/^The MCP configuration holds no MCP server/, 'mcpNoServers'],
  [/^invalid MCP configuration$/, 'invalidMcpConfig'],
  [/^server name must not be empty$/, 'serverNameRequired'],
  [/^server '(.*)' is missing a command$/s, 'mcpMissingCommand', serverName],
  [/^server '(.*)' is missing a URL$/s, 'mcpMissingUrl', serverName],
  [/^server '(.*)' has an invalid configuration$/s, 'mcpEntryInvalid', serverName],
  [/^could not save server '(.*)'$/s, 'mcpCouldNotSave', serverName],
];

function match(text: string): string | null {
  for (const [pattern, key, parts] of KNOWN) {
    const m = pattern.exec(text.trim());
    if (m) return translate(key, parts?.(m));
  }
  return null;
}

/** Whether `errorSentence` has a sentence of its own for the error (not the native text). */
export function isKnownError(error: unknown): boolean {
  if (error instanceof CommandFailure) return match(error.message) !== null;
  return error === BRIDGE_UNREACHABLE || (typeof error === 'string' && match(error) !== null);
}

export function errorSentence(error: unknown): string {
  if (error === BRIDGE_UNREACHABLE) return translate('bridgeUnreachable');
  if (typeof error === 'string') return match(error) ?? error;
  if (error instanceof CommandFailure) return match(error.message) ?? error.message;
  if (error instanceof Error) return error.message;
  const message = (error as { message?: unknown } | null)?.message;
  return typeof message === 'string' ? message : '';
}

/** The text of an error, whatever shape it came in. */
function rawText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  const message = (error as { message?: unknown } | null)?.message;
  return typeof message === 'string' ? message : '';
}

/**
 * A failure told in the interface's language: what failed (`failedKey`), why when the native text
 * is one the page knows, and the native text itself as the detail, for whoever wants it.
 */
export interface Failure {
  sentence: string;
  reason: string | null;
  detail: string | null;
}

export function describeFailure(error: unknown, failedKey: string): Failure {
  if (error === BRIDGE_UNREACHABLE) return { sentence: translate(failedKey), reason: translate('bridgeUnreachable'), detail: null };
  const raw = rawText(error).trim();
  return { sentence: translate(failedKey), reason: raw ? match(raw) : null, detail: raw || null };
}
