// The terminal's colours: background, foreground and selection from the page's variables (when
// they hold a 3- or 6-digit hex colour), the sixteen ANSI colours from one palette per theme.
import type { ITheme } from '@xterm/xterm';

const LIGHT_ANSI = [
  '#1a1a1e', '#b42318', '#107c10', '#9a6700', '#0550ae', '#a626a4', '#0e7490', '#56565e',
  '#71717a', '#d13438', '#128a12', '#b58500', '#2563eb', '#c026d3', '#0891b2', '#8c8c94',
];
const DARK_ANSI = [
  '#26262a', '#e06c75', '#98c379', '#e5c07b', '#61afef', '#c678dd', '#56b6c2', '#dcdcde',
  '#76767f', '#f0888f', '#b0e096', '#f2d49b', '#8dc3f7', '#d99aea', '#7fd1dc', '#f4f4f5',
];
const ANSI_NAMES = [
  'black', 'red', 'green', 'yellow', 'blue', 'magenta', 'cyan', 'white',
  'brightBlack', 'brightRed', 'brightGreen', 'brightYellow', 'brightBlue', 'brightMagenta', 'brightCyan', 'brightWhite',
] as const;

const FALLBACK = {
  light: { background: '#ffffff', foreground: '#111113', primary: '#b08d1e', alpha: '4d' },
  dark: { background: '#121215', foreground: '#ededee', primary: '#d4af37', alpha: '5c' },
};

/** The value when it is a 3- or 6-digit hex colour, else null. */
function hexColour(value: string | null | undefined): string | null {
  const v = (value ?? '').trim();
  return /^#([0-9a-f]{3}|[0-9a-f]{6})$/i.test(v) ? v : null;
}

/** "#abc" written out as "#aabbcc"; other colours unchanged. */
export function widenHex(colour: string): string {
  return colour.length === 4 ? `#${[...colour.slice(1)].map((c) => c + c).join('')}` : colour;
}

/** The theme for the given mode, reading a page variable through `read` ("--surface" …). */
export function terminalTheme(dark: boolean, read: (name: string) => string | null): ITheme {
  const base = dark ? FALLBACK.dark : FALLBACK.light;
  const background = hexColour(read('--surface')) ?? base.background;
  const foreground = hexColour(read('--foreground')) ?? base.foreground;
  const primary = widenHex(hexColour(read('--primary')) ?? base.primary);
  const palette = dark ? DARK_ANSI : LIGHT_ANSI;
  const theme: ITheme = {
    background,
    foreground,
    cursor: foreground,
    cursorAccent: background,
    selectionBackground: `${primary}${base.alpha}`,
  };
  ANSI_NAMES.forEach((name, i) => {
    theme[name] = palette[i];
  });
  return theme;
}

/** The theme of the document as it is now. */
export function documentTerminalTheme(): ITheme {
  const root = document.documentElement;
  const style = getComputedStyle(root);
  return terminalTheme(root.classList.contains('dark'), (name) => style.getPropertyValue(name));
}

/** Only web addresses open from the terminal: http and https. */
export function isWebAddress(uri: string): boolean {
  return /^https?:\/\/[^\s]+$/i.test(uri);
}
