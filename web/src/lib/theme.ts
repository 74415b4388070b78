// Theme and accent: marks on the root element that the style sheet turns into colour variables.
import { KEYS, readEnum, readKey, writeKey } from './storage';

export type Theme = 'light' | 'dark' | 'system';
export const ACCENTS = ['gold', 'blue', 'green', 'purple', 'rose'] as const;
export type Accent = (typeof ACCENTS)[number];
export const ACCENT_SWATCHES: Record<Accent, { label: string; swatch: string }> = {
  gold: { label: 'Gold', swatch: '#a8841f' },
  blue: { label: 'Blue', swatch: '#2563eb' },
  green: { label: 'Green', swatch: '#16a34a' },
  purple: { label: 'Purple', swatch: '#7c3aed' },
  rose: { label: 'Rose', swatch: '#e11d48' },
};

function systemPrefersDark(): boolean {
  try {
    return globalThis.matchMedia?.('(prefers-color-scheme: dark)').matches ?? false;
  } catch {
    return false;
  }
}

/** "dark" is dark, "system" follows the system now, anything else is light. */
export function isDark(theme: string, prefersDark: boolean = systemPrefersDark()): boolean {
  return theme === 'dark' || (theme === 'system' && prefersDark);
}

export function applyTheme(theme: string): void {
  document.documentElement.classList.toggle('dark', isDark(theme));
}

/** The stored theme, unchanged (a value other than the three shows as light). */
export function readTheme(): string {
  return readKey(KEYS.theme) ?? 'light';
}

export function readAccent(): Accent {
  return readEnum(readKey(KEYS.accent), ACCENTS, 'blue');
}

export function applyAccent(accent: Accent = readAccent()): void {
  document.documentElement.setAttribute('data-accent', accent);
}

export function setAccent(accent: Accent): void {
  writeKey(KEYS.accent, accent);
  applyAccent(accent);
}
