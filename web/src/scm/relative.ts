// Relative times in the current language.
import { translate } from '../i18n';
import { relativeTime } from './logic';

export function relativeText(thenMs: number, nowMs: number = Date.now()): string {
  const { key, count } = relativeTime(thenMs, nowMs);
  return translate(key, { count });
}
