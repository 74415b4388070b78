// An error from a call as the sentence a person reads: the native side's own text, or, when the
// call never reached it, a sentence in the interface's language instead of a transport message.
import { BRIDGE_UNREACHABLE } from '../bridge';
import { translate } from '../i18n';

export function errorSentence(error: unknown): string {
  if (error === BRIDGE_UNREACHABLE) return translate('bridgeUnreachable');
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  const message = (error as { message?: unknown } | null)?.message;
  return typeof message === 'string' ? message : '';
}
