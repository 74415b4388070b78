// An error from a call as the sentence a person reads: the native side's own text, or, when the
// call never reached it, a sentence in the interface's language instead of a transport message.
import { BRIDGE_UNREACHABLE } from '../bridge';
import { translate } from '../i18n';

// Refusals the native side words itself, told in the interface's language.
const KNOWN: ReadonlyArray<readonly [RegExp, string]> = [
  [/^cannot register the user home directory as a workspace/, 'folderHomeRefused'],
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
    const known = KNOWN.find(([pattern]) => pattern.test(error));
    return known ? translate(known[1]) : error;
  }
  if (error instanceof Error) return error.message;
  const message = (error as { message?: unknown } | null)?.message;
  return typeof message === 'string' ? message : '';
}
