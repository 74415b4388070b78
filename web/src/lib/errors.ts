// An error from a call as the sentence a person reads: the native side's own text, or, when the
// call never reached it, a sentence in the interface's language instead of a transport message.
import { BRIDGE_UNREACHABLE } from '../bridge';
import { translate } from '../i18n';

// Refusals the native side words itself, told in the interface's language; a pattern's groups
// fill the text's placeholders in the order named.
const KNOWN: ReadonlyArray<readonly [RegExp, string, ...string[]]> = [
  [/^Kestrune does not open your home folder as a project/, 'folderHomeRefused'],
  [/^Kestrune does not open (.+) as a project: it holds every folder of the system$/, 'folderRefusedRoot', 'folder'],
  [/^Kestrune does not open (.+) as a project: it holds your home folder/, 'folderRefusedHoldsHome', 'folder'],
  [/^Kestrune does not open (.+) as a project: it holds keys or credentials$/, 'folderRefusedKeys', 'folder'],
  [/^Kestrune does not open (.+) as a project: it is a system folder$/, 'folderRefusedSystem', 'folder'],
  [/^Kestrune does not open (.+) as a project: it holds Kestrune's own data$/, 'folderRefusedOwnData', 'folder'],
  [/^Kestrune does not open (.+) as a project: it is not a full path$/, 'folderRefusedRelative', 'folder'],
  [/^Kestrune does not open (.+) as a project: the folder does not exist$/, 'folderRefusedMissing', 'folder'],
  [/^Kestrune does not open (.+) as a project: it is not a folder$/, 'folderRefusedNotFolder', 'folder'],
  [/^(.+) is ([\d.]+) MiB, larger than the (\d+) MiB the editor opens$/s, 'fileTooLargeForEditor', 'file', 'size', 'limit'],
  [/^workspace root path is empty/, 'folderPathEmpty'],
  [/^session is busy/, 'sessionBusy'],
  [/^no model available/, 'noModelAvailable'],
  // Attachments the store will not take in.
  [/^artifact is empty/, 'attachmentEmpty'],
  [/^artifact path is not a regular file/, 'attachmentNotFile'],
  [/^artifact exceeds the 25 MiB limit/, 'attachmentTooLarge'],
  [/^compressed archives are not accepted/, 'attachmentArchive'],
  // A capability probe the model did not pass.
  [/^model probe failed/, 'probeFailedText'],
];

/** Whether `errorSentence` has a sentence of its own for the error (not the native text). */
export function isKnownError(error: unknown): boolean {
  return error === BRIDGE_UNREACHABLE || (typeof error === 'string' && KNOWN.some(([pattern]) => pattern.test(error)));
}

export function errorSentence(error: unknown): string {
  if (error === BRIDGE_UNREACHABLE) return translate('bridgeUnreachable');
  if (typeof error === 'string') {
    for (const [pattern, key, ...names] of KNOWN) {
      const match = pattern.exec(error);
      if (!match) continue;
      return translate(key, Object.fromEntries(names.map((name, i) => [name, match[i + 1] ?? ''])));
    }
    return error;
  }
  if (error instanceof Error) return error.message;
  const message = (error as { message?: unknown } | null)?.message;
  return typeof message === 'string' ? message : '';
}
